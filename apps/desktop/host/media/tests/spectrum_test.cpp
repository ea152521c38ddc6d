#include "spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

using tesmora::media::Spectrum;
using tesmora::media::SpectrumSettings;

namespace {

std::vector<float> sine(double amplitude, double frequency, int count, int rate = 48000) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
    return out;
}

std::vector<float> square(double amplitude, double frequency, int count, int rate = 48000) {
    auto out = sine(1.0, frequency, count, rate);
    for (auto& v : out) v = static_cast<float>(v >= 0 ? amplitude : -amplitude);
    return out;
}

double mean(const std::vector<std::uint8_t>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

TEST(Spectrum, SilenceGivesZeros) {
    Spectrum spectrum;
    std::vector<float> zeros(512, 0.0f);
    spectrum.push(zeros.data(), zeros.size());
    const auto data = spectrum.byte_frequency_data();
    ASSERT_EQ(data.size(), 256u);
    EXPECT_EQ(mean(data), 0.0);
}

TEST(Spectrum, MatchesTheAnalyserScaleForABinCentredTone) {
    // A tone on bin 16 (1500 Hz at 48 kHz, 512 points): windowed magnitude is amplitude * 0.42 / 2;
    // at amplitude 0.01 that is -53.56 dB, which maps to 255 * 46.44 / 70 = 169.
    Spectrum spectrum({512, 0.0, -100, -30});
    const auto tone = sine(0.01, 1500, 512);
    spectrum.push(tone.data(), tone.size());
    const auto data = spectrum.byte_frequency_data();
    EXPECT_NEAR(data[16], 169, 1);
    EXPECT_LT(data[40], 60);
    EXPECT_EQ(*std::max_element(data.begin(), data.end()), data[16]);
}

TEST(Spectrum, PureToneStaysUnderTheSpeakingThreshold) {
    // The window keeps a pure tone in a few bins, so its mean stays low, as in browsers.
    Spectrum spectrum;
    const auto tone = sine(0.5, 440, 4800);
    spectrum.push(tone.data(), tone.size());
    double level = 0;
    for (int i = 0; i < 20; ++i) level = mean(spectrum.byte_frequency_data());
    EXPECT_LT(level, 12.0);
}

TEST(Spectrum, LoudRichToneCountsAsSpeakingAndSmoothingDecaysOverFrames) {
    Spectrum spectrum;  // fft 512, smoothing 0.8
    const auto tone = square(0.3, 440, 4800);
    spectrum.push(tone.data(), tone.size());
    double loud = 0;
    for (int i = 0; i < 20; ++i) loud = mean(spectrum.byte_frequency_data());
    EXPECT_GT(loud, 12.0);  // the voice engine's speaking threshold

    std::vector<float> zeros(512, 0.0f);
    spectrum.push(zeros.data(), zeros.size());
    const double first = mean(spectrum.byte_frequency_data());
    const double second = mean(spectrum.byte_frequency_data());
    EXPECT_GT(first, 0.0);
    EXPECT_LT(second, first);
    for (int i = 0; i < 200; ++i) spectrum.byte_frequency_data();
    EXPECT_LT(mean(spectrum.byte_frequency_data()), 12.0);
}

TEST(Spectrum, RejectsSizesAnAnalyserRefuses) {
    for (int size : {0, 31, 500, 65536}) EXPECT_THROW(Spectrum({size}), std::invalid_argument) << size;
    EXPECT_EQ(Spectrum({2048}).frequency_bin_count(), 1024);
}
