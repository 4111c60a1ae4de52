/*
 * Checks the mel front end against features NeMo computed for stored clips. compute(audio,
 * validSamples, mel) fills a 128-band buffer laid out band by band, frame index fastest, and
 * returns the number of valid frames; frameCount(samples) gives the frame count the buffer must be
 * sized for. The tests compare against the stored features and length, show that padding the audio
 * to a full window changes no valid frame, check zeroed output for inputs too short to normalise,
 * and check that inconsistent sizes throw.
 */
#include "ml/Parakeet/MelFrontEnd.hpp"

#include "support/ArrayDifference.hpp"
#include "support/FixtureData.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace quillo::ml::testing {
namespace {

// The padded length the padding test extends each clip to.
constexpr std::int32_t kWindowSamples = 240'000;

// The clips NeMo processed; "short-odd" is cut to an odd number of encoder frames.
class MelFrontEndGolden : public ::testing::TestWithParam<const char*> {};
// Runs over three of the four clips, leaving out "short-odd".
class MelFrontEndPadding : public ::testing::TestWithParam<const char*> {};

TEST_P(MelFrontEndGolden, MatchesNeMoFeaturesAndLength) {
    const StateDumpWeights weights;
    MelFrontEnd frontEnd(weights);
    const Golden golden(GetParam());
    const auto audio = golden.array<float>("audio");
    const auto expected = golden.array<float>("mel");
    const auto samples = static_cast<std::int32_t>(audio.size());

    ASSERT_EQ(frontEnd.frameCount(samples), golden.shape("mel")[1]);
    // Prefilled with 7 so any entry compute leaves unwritten shows up as a difference.
    std::vector<float> mel(expected.size(), 7.0f);
    // The returned valid-frame count must equal NeMo's stored mel_length.
    EXPECT_EQ(frontEnd.compute(audio, samples, mel), golden.array<std::int32_t>("mel_length")[0]);
    EXPECT_LE(maxAbsDifference(mel, expected), 1e-4f);
}

TEST_P(MelFrontEndPadding, PaddingToTheWindowChangesNoValidFrame) {
    const StateDumpWeights weights;
    MelFrontEnd frontEnd(weights);
    const Golden golden(GetParam());
    auto audio = golden.array<float>("audio");
    const auto samples = static_cast<std::int32_t>(audio.size());
    std::vector<float> unpadded(static_cast<std::size_t>(128 * frontEnd.frameCount(samples)));
    const auto valid = frontEnd.compute(audio, samples, unpadded);

    // Noise past the valid length must not leak into the features either.
    audio.resize(kWindowSamples, 0.5f);
    const auto frames = frontEnd.frameCount(kWindowSamples);
    std::vector<float> padded(static_cast<std::size_t>(128 * frames), 7.0f);
    ASSERT_EQ(frontEnd.compute(audio, samples, padded), valid);
    const auto unpaddedFrames = frontEnd.frameCount(samples);
    for (std::int32_t band = 0; band < 128; ++band) {
        for (std::int32_t t = 0; t < frames; ++t) {
            // Frames before valid must match the unpadded run bitwise, read with that buffer's own
            // row length; frames from valid onward must be exactly 0.
            const float want =
                t < valid ? unpadded[static_cast<std::size_t>(band * unpaddedFrames + t)] : 0.0f;
            ASSERT_EQ(padded[static_cast<std::size_t>(band * frames + t)], want)
                << "band " << band << " frame " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, MelFrontEndGolden,
                         ::testing::Values("short", "medium", "long", "short-odd"));
INSTANTIATE_TEST_SUITE_P(Clips, MelFrontEndPadding, ::testing::Values("short", "medium", "long"));

TEST(MelFrontEnd, ShortInputsGiveZeroOrFlatFeatures) {
    const StateDumpWeights weights;
    MelFrontEnd frontEnd(weights);
    // A constant signal, long enough that frameCount(400) gives a buffer with room for every case.
    std::vector<float> audio(400, 0.25f);
    struct Case {
        std::int32_t validSamples;
        std::int32_t validFrames;
    };
    // Fewer samples than a hop give no frame; one frame has no spread and normalises to zero.
    for (const auto [validSamples, validFrames] : {Case{0, 0}, Case{159, 0}, Case{160, 1}}) {
        // Sized for all 400 samples and prefilled with 7, so all zeros proves every entry is
        // written, frames past the valid count included.
        std::vector<float> mel(static_cast<std::size_t>(128 * frontEnd.frameCount(400)), 7.0f);
        EXPECT_EQ(frontEnd.compute(audio, validSamples, mel), validFrames) << validSamples;
        EXPECT_TRUE(std::ranges::all_of(mel, [](float v) { return v == 0.0f; })) << validSamples;
    }
}

TEST(MelFrontEnd, RejectsInconsistentSizes) {
    const StateDumpWeights weights;
    MelFrontEnd frontEnd(weights);
    std::vector<float> audio(1600, 0.0f);
    std::vector<float> mel(static_cast<std::size_t>(128 * frontEnd.frameCount(1600)));
    // More valid samples than the audio holds, a negative count, and a buffer one float short each
    // throw.
    EXPECT_THROW(frontEnd.compute(audio, 1601, mel), std::invalid_argument);
    EXPECT_THROW(frontEnd.compute(audio, -1, mel), std::invalid_argument);
    std::vector<float> small(mel.size() - 1);
    EXPECT_THROW(frontEnd.compute(audio, 1600, small), std::invalid_argument);
}

} // namespace
} // namespace quillo::ml::testing
