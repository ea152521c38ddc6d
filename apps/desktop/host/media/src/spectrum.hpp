#pragma once
// The frequency analysis of a web audio analyser node, computed natively on decoded samples: a
// Blackman window over the newest fft_size samples, a real FFT, magnitudes scaled by 1/fft_size,
// exponential smoothing over successive frames, then decibels mapped linearly onto 0..255.
#include <cstdint>
#include <vector>

namespace tesmora::media {

struct SpectrumSettings {
    int fft_size = 512;
    double smoothing = 0.8;
    double min_decibels = -100.0;
    double max_decibels = -30.0;
};

class Spectrum {
public:
    explicit Spectrum(SpectrumSettings settings = {});

    // Appends mono samples in -1..1; only the newest fft_size are kept.
    void push(const float* samples, std::size_t count);

    // Computes one analysis frame (advancing the smoothing) and returns fft_size / 2 bytes.
    std::vector<std::uint8_t> byte_frequency_data();

    int frequency_bin_count() const { return settings_.fft_size / 2; }

private:
    SpectrumSettings settings_;
    std::vector<float> ring_;  // fft_size samples, write position next_
    std::size_t next_ = 0;
    std::vector<double> window_;
    std::vector<double> smoothed_;  // frequency_bin_count linear magnitudes
};

// Whether `n` is a power of two within the sizes an analyser accepts (32..32768).
bool valid_fft_size(int n);

}  // namespace tesmora::media
