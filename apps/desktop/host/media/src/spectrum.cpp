/*
 * Runs the analyser over a ring of the newest fft_size samples. push overwrites the oldest
 * samples. byte_frequency_data unrolls the ring oldest first, applies the precomputed window and
 * runs the radix-2 FFT. It then folds each bin into the smoothing state and maps the result to a
 * byte. Because smoothed_ persists, each call advances the smoothing by one frame.
 */
#include "spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tesmora::media {
namespace {

// In-place iterative radix-2 FFT; size is a power of two.
void fft(std::vector<std::complex<double>>& a) {
    // Bit-reversal reordering comes first, then butterfly passes of doubling length. Example for n
    // = 8: index 1 (001) swaps with 4 (100), and 3 (011) with 6 (110).
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

// A power of two has one bit set, so n & (n - 1) is zero. For example, 512 & 511 = 0, while 48 &
// 47 = 32.
bool valid_fft_size(int n) { return n >= 32 && n <= 32768 && (n & (n - 1)) == 0; }

Spectrum::Spectrum(SpectrumSettings settings) : settings_(settings) {
    if (!valid_fft_size(settings_.fft_size)) throw std::invalid_argument("fft size must be a power of two");
    const auto n = static_cast<std::size_t>(settings_.fft_size);
    ring_.assign(n, 0.0f);
    smoothed_.assign(n / 2, 0.0);
    window_.resize(n);
    // With alpha 0.16 the coefficients are 0.42, 0.5 and 0.08. x is i / n, so the window's last
    // point falls just short of a full period.
    const double alpha = 0.16;
    const double a0 = 0.5 * (1 - alpha), a1 = 0.5, a2 = 0.5 * alpha;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n);
        window_[i] = a0 - a1 * std::cos(2 * std::numbers::pi * x) + a2 * std::cos(4 * std::numbers::pi * x);
    }
}

void Spectrum::push(const float* samples, std::size_t count) {
    const std::size_t n = ring_.size();
    // Only the last n samples can survive, so earlier ones are skipped. Example: n = 512 and count
    // = 1000 skip 488 samples.
    if (count > n) {
        samples += count - n;
        count = n;
    }
    for (std::size_t i = 0; i < count; ++i) {
        ring_[next_] = samples[i];
        next_ = (next_ + 1) % n;
    }
}

std::vector<std::uint8_t> Spectrum::byte_frequency_data() {
    const std::size_t n = ring_.size();
    std::vector<std::complex<double>> buf(n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = ring_[(next_ + i) % n] * window_[i];  // oldest first
    fft(buf);

    const double k = settings_.smoothing;
    const double range = settings_.max_decibels - settings_.min_decibels;
    std::vector<std::uint8_t> out(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) {
        // Only the first n / 2 bins are kept, since a real input mirrors the rest.
        const double magnitude = std::abs(buf[i]) / static_cast<double>(n);
        double smoothed = k * smoothed_[i] + (1 - k) * magnitude;
        // A NaN or infinite sample would otherwise stick in the smoothing state for good.
        if (!std::isfinite(smoothed)) smoothed = 0;
        smoothed_[i] = smoothed;
        // Zero magnitude becomes minus infinity, which the clamp turns into 0.
        const double db = smoothed > 0 ? 20 * std::log10(smoothed) : -std::numeric_limits<double>::infinity();
        // With the default -100..-30 range, -65 dB gives 255 × 35 / 70 = 127.5, which the cast
        // truncates to 127.
        const double scaled = 255.0 * (db - settings_.min_decibels) / range;
        out[i] = static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
    }
    return out;
}

}  // namespace tesmora::media
