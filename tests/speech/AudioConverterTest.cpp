#include "speech/Audio/AudioConverter.hpp"

#include "AudioTestFiles.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quillo::speech {
namespace {

using testing::makeSignal;
using testing::rms;
using testing::sine;
using testing::writeAudio;

// Zero crossings per second of a signal at `rate`: twice its frequency for a sine.
double crossingsPerSecond(const std::vector<float>& samples, double rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return crossings / (static_cast<double>(samples.size()) / rate);
}

TEST(AudioConverterTest, TargetFormatBufferComesBackSampleForSample) {
    const AudioConverter converter;
    const std::vector<float> samples{0.0f, 0.25f, -0.5f, 1.0f, -1.0f};
    const auto result = converter.resampleBuffer({{16000, 1}, samples.size(), samples});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, samples);

    const auto empty = converter.resampleBuffer({{16000, 1}, 0, {}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(AudioConverterTest, StereoIsAveragedToMonoAndResampledWithItsTail) {
    // Left: a 440 Hz tone; right: silence. Averaging halves the tone; taking one channel would
    // not. The length shows that the resampler's tail was drained.
    const std::size_t frames = 44100;
    const auto samples = makeSignal(
        frames, 2, [](std::size_t i, int c) { return c == 0 ? sine(440, 44100, i) : 0; });
    const auto result = AudioConverter().resampleBuffer({{44100, 2}, frames, samples});
    ASSERT_TRUE(result);
    EXPECT_NEAR(static_cast<double>(result->size()), 16000.0, 1.0);
    EXPECT_NEAR(rms(*result, 1000, 15000), 0.25 / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(crossingsPerSecond(*result, 16000), 880.0, 4.0);
}

TEST(AudioConverterTest, ThreeOrMoreChannelsAreAveragedAndInterpolatedLinearly) {
    // Six channels at 48 kHz: a third of the frames, output i being mono sample 3i.
    const std::size_t frames = 3001;
    const auto six = makeSignal(frames, 6, [](std::size_t i, int c) {
        return sine(300 + 50 * c, 48000, i, 0.1f * static_cast<float>(c + 1));
    });
    const auto mono = [&](std::size_t i) {
        float sum = 0;
        for (std::size_t c = 0; c < 6; ++c) {
            sum += six[i * 6 + c];
        }
        return (1.0f / 6.0f) * sum;
    };
    const auto downsampled = AudioConverter().resampleBuffer({{48000, 6}, frames, six});
    ASSERT_TRUE(downsampled);
    ASSERT_EQ(downsampled->size(), frames / 3);
    for (std::size_t i = 0; i < downsampled->size(); ++i) {
        ASSERT_FLOAT_EQ((*downsampled)[i], mono(3 * i)) << i;
    }

    // A ramp through 44.1 kHz → 16 kHz lands on the fractional positions themselves.
    const std::size_t rampFrames = 441;
    const auto ramp = makeSignal(rampFrames, 3, [](std::size_t i, int) { return float(i); });
    const auto interpolated = AudioConverter().resampleBuffer({{44100, 3}, rampFrames, ramp});
    ASSERT_TRUE(interpolated);
    ASSERT_EQ(interpolated->size(), 160U);
    for (std::size_t i = 0; i < interpolated->size(); ++i) {
        EXPECT_NEAR((*interpolated)[i], 44100.0 / 16000.0 * static_cast<double>(i), 1e-3) << i;
    }

    // Already at 16 kHz: only mixed.
    const auto three = makeSignal(100, 3, [](std::size_t i, int c) { return float(i) * float(c); });
    const auto mixed = AudioConverter().resampleBuffer({{16000, 3}, 100, three});
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 100U);
    EXPECT_FLOAT_EQ((*mixed)[10], (1.0f / 3.0f) * 30.0f);
}

TEST(AudioConverterTest, ResampleMonoArray) {
    const AudioConverter converter;
    const std::vector<float> atTarget{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(*converter.resample(atTarget, 16000), atTarget);
    EXPECT_TRUE(converter.resample({}, 44100)->empty());

    const auto tone = makeSignal(48000, 1, [](std::size_t i, int) { return sine(1000, 48000, i); });
    const auto result = converter.resample(tone, 48000);
    ASSERT_TRUE(result);
    EXPECT_NEAR(static_cast<double>(result->size()), 16000.0, 1.0);
    EXPECT_NEAR(crossingsPerSecond(*result, 16000), 2000.0, 4.0);

    for (double rate : {0.0, -8000.0, std::nan("")}) {
        const auto failed = converter.resample(tone, rate);
        ASSERT_FALSE(failed) << rate;
        EXPECT_EQ(failed.error().description(),
                  "Failed to create a source audio format description for CMSampleBuffer.");
    }
}

TEST(AudioConverterTest, ResampleAudioFile) {
    const testing::TempDir dir;
    // A float WAV already in the target format reads back exactly.
    const std::vector<float> exact{0.5f, -0.25f, 0.125f, 0.0f, 0.75f};
    writeAudio(dir / "exact.wav", 16000, 1, exact, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto same = AudioConverter().resampleAudioFile(dir / "exact.wav");
    ASSERT_TRUE(same) << same.error().description();
    EXPECT_EQ(*same, exact);

    // A data size one byte over (a writer that forgot the pad byte) loses no audio: still read.
    std::string bytes;
    {
        std::ifstream in(dir / "exact.wav", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    bytes[data + 4] = static_cast<char>(bytes[data + 4] + 1);
    std::ofstream(dir / "padless.wav", std::ios::binary) << bytes;
    const auto padless = AudioConverter().resampleAudioFile(dir / "padless.wav");
    ASSERT_TRUE(padless) << padless.error().description();
    EXPECT_EQ(*padless, exact);

    // Two seconds of 44.1 kHz stereo 16-bit FLAC.
    const auto stereo =
        makeSignal(88200, 2, [](std::size_t i, int) { return sine(500, 44100, i); });
    writeAudio(dir / "speech.flac", 44100, 2, stereo, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto converted = AudioConverter().resampleAudioFile((dir / "speech.flac").string());
    ASSERT_TRUE(converted) << converted.error().description();
    EXPECT_NEAR(static_cast<double>(converted->size()), 32000.0, 1.0);
    EXPECT_NEAR(rms(*converted, 1000, 31000), 0.5 / std::sqrt(2.0), 0.002);
}

} // namespace
} // namespace quillo::speech
