/*
 * Checks the Conformer encoder against NeMo's golden outputs, both on NeMo's own mel features and
 * on window-padded audio passed through MelFrontEnd. The checks cover that only valid frames are
 * compared and that padding frames come out as zeros. Further tests cover the error paths: size
 * checks, stopping through an atomic flag, very short valid lengths, and weights stored as
 * bfloat16. They also check weight sources that hide or reshape a single tensor. AlteredWeights
 * and BFloat16Weights wrap StateDumpWeights and pass every other query through, so the encoder is
 * built from a source that differs from the fixture in only one respect.
 */
#include "ml/Parakeet/ConformerEncoder.hpp"

#include "ml/Parakeet/MelFrontEnd.hpp"
#include "ml/Weights/WeightError.hpp"
#include "support/ArrayDifference.hpp"
#include "support/FixtureData.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace quillo::ml::testing {
namespace {

// Sample count of the padded window that each clip in the padding test is extended to with zeros.
constexpr std::int32_t kWindowSamples = 240'000;

// The clips NeMo processed; "short-odd" is cut to an odd number of encoder frames.
class ConformerEncoderGolden : public ::testing::TestWithParam<const char*> {};
// Takes a clip name and runs the whole path from audio to encoder on the window-padded clip.
class ConformerEncoderPadding : public ::testing::TestWithParam<const char*> {};

TEST_P(ConformerEncoderGolden, MatchesNeMoOnItsMelFeatures) {
    const StateDumpWeights weights;
    // The encoder is built with two threads here and with one thread in the other tests.
    ConformerEncoder encoder(weights, 2);
    {
        // A longer input first, so that nothing depends on fresh (zeroed) workspaces.
        const Golden previous("long");
        const auto previousMel = previous.array<float>("mel");
        const auto previousFrames = static_cast<std::int32_t>(previous.shape("mel")[1]);
        std::vector<float> ignored(static_cast<std::size_t>(encoder.modelDim()) *
                                   static_cast<std::size_t>(encoder.outputFrames(previousFrames)));
        // The valid length is one below the full frame count, so this earlier call also leaves
        // padding state in the workspaces that the next encode must overwrite.
        encoder.encode(previousMel, previousFrames, previousFrames - 1, ignored);
    }
    const Golden golden(GetParam());
    const auto mel = golden.array<float>("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    const auto expected = golden.array<float>("encoder");

    ASSERT_EQ(encoder.outputFrames(melFrames), golden.shape("encoder")[1]);
    // Filled with 7.0 rather than zero so that a frame the encoder never writes cannot pass for a
    // computed value.
    std::vector<float> out(expected.size(), 7.0f);
    const auto valid =
        encoder.encode(mel, melFrames, golden.array<std::int32_t>("mel_length")[0], out);
    ASSERT_EQ(valid, golden.array<std::int32_t>("encoder_length")[0]);
    // A buffer one hop longer than its valid samples has one encoder frame of padding, which
    // NeMo fills with whatever the padding computes; only valid frames are compared.
    const auto frames = golden.shape("encoder")[1];
    const auto dim = golden.shape("encoder")[0];
    // leadingFrames takes the first valid frames of each dim-by-frames array, so frames past
    // valid, which NeMo fills from padding, are left out.
    EXPECT_LE(maxAbsDifference(leadingFrames(out, dim, frames, valid),
                               leadingFrames(expected, dim, frames, valid)),
              1e-4f);
}

TEST_P(ConformerEncoderPadding, WindowPaddedClipGivesTheSameFramesFollowedByZeros) {
    const StateDumpWeights weights;
    MelFrontEnd frontEnd(weights);
    ConformerEncoder encoder(weights, 1);
    const Golden golden(GetParam());
    auto audio = golden.array<float>("audio");
    const auto samples = static_cast<std::int32_t>(audio.size());
    // The real sample count is kept in samples before the resize, so the front end is told how
    // much of the zero-extended buffer is audio.
    audio.resize(kWindowSamples, 0.0f);

    const auto melFrames = frontEnd.frameCount(kWindowSamples);
    std::vector<float> mel(static_cast<std::size_t>(128 * melFrames));
    // Returns the valid mel frame count, which becomes the encoder's valid length below.
    const auto validMel = frontEnd.compute(audio, samples, mel);
    const auto frames = encoder.outputFrames(melFrames);
    // The padded window has more encoder frames than NeMo's unpadded encoder output, so the
    // expected frame count comes from padded_encoder instead.
    ASSERT_EQ(frames, golden.shape("padded_encoder")[1]);
    std::vector<float> out(static_cast<std::size_t>(encoder.modelDim() * frames), 7.0f);
    const auto valid = encoder.encode(mel, melFrames, validMel, out);
    ASSERT_EQ(valid, golden.array<std::int32_t>("padded_encoder_length")[0]);

    const auto dim = encoder.modelDim();
    const auto expected = golden.array<float>("encoder");
    const auto unpaddedFrames = golden.shape("encoder")[1];
    // The two buffers have different frame strides, frames here and unpaddedFrames for NeMo, but
    // share the same first valid frames.
    EXPECT_LE(maxAbsDifference(leadingFrames(out, dim, frames, valid),
                               leadingFrames(expected, dim, unpaddedFrames, valid)),
              1e-4f);
    // NeMo leaves padding garbage past the valid frames; we promise zeros.
    for (std::int64_t r = 0; r < dim; ++r) {
        // Every frame from valid up to frames must be exactly 0.0, overwriting the 7.0 fill.
        for (std::int64_t t = valid; t < frames; ++t) {
            ASSERT_EQ(out[static_cast<std::size_t>(r * frames + t)], 0.0f) << r << ", " << t;
        }
    }

    // The same encoder, now holding state sized for the whole window, on the unpadded clip.
    const auto goldenMel = golden.array<float>("mel");
    std::vector<float> unpadded(expected.size());
    // The encoder that just processed a full window now gets a shorter input; the valid count must
    // still match the padded run and the values must match NeMo.
    ASSERT_EQ(encoder.encode(goldenMel, static_cast<std::int32_t>(golden.shape("mel")[1]),
                             golden.array<std::int32_t>("mel_length")[0], unpadded),
              valid);
    EXPECT_LE(maxAbsDifference(leadingFrames(unpadded, dim, unpaddedFrames, valid),
                               leadingFrames(expected, dim, unpaddedFrames, valid)),
              1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Clips, ConformerEncoderGolden,
                         ::testing::Values("short", "medium", "long", "short-odd"));
INSTANTIATE_TEST_SUITE_P(Clips, ConformerEncoderPadding,
                         ::testing::Values("short", "medium", "long"));

TEST(ConformerEncoder, RejectsInconsistentSizes) {
    const StateDumpWeights weights;
    ConformerEncoder encoder(weights, 1);
    // 100 mel frames of 128 bins; out has 64 rows of outputFrames(100) frames.
    std::vector<float> mel(128 * 100, 0.0f);
    std::vector<float> out(static_cast<std::size_t>(64 * encoder.outputFrames(100)));
    // The valid length (101) is larger than the mel frame count (100).
    EXPECT_THROW(encoder.encode(mel, 100, 101, out), std::invalid_argument);
    // The frame count (101) does not match the 128 * 100 floats actually passed.
    EXPECT_THROW(encoder.encode(mel, 101, 50, out), std::invalid_argument);
    std::vector<float> small(out.size() - 1);
    // The output buffer is one float short of what the frame count needs.
    EXPECT_THROW(encoder.encode(mel, 100, 50, small), std::invalid_argument);
    // A valid length of zero is not an error; it encodes nothing and reports zero valid frames.
    EXPECT_EQ(encoder.encode(mel, 100, 0, out), 0);
}

// A caller that no longer needs the frames stops the encoder between layers; an encoder
// stopped once encodes the next window as if nothing had happened.
TEST(ConformerEncoder, StopsWhenAskedAndEncodesAfterwardsAsBefore) {
    const StateDumpWeights weights;
    ConformerEncoder encoder(weights, 1);
    const Golden golden("medium");
    const auto mel = golden.array<float>("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    std::vector<float> before(static_cast<std::size_t>(64 * encoder.outputFrames(melFrames)));
    // The uninterrupted reference result for the same input.
    encoder.encode(mel, melFrames, melFrames, before);

    std::atomic<bool> stop{true};
    std::vector<float> out(before.size());
    // With the flag already set the encoder throws EncodeInterrupted instead of returning a
    // partial frame count.
    EXPECT_THROW(encoder.encode(mel, melFrames, melFrames, out, &stop), EncodeInterrupted);
    stop = false;
    EXPECT_EQ(encoder.encode(mel, melFrames, melFrames, out, &stop),
              encoder.outputFrames(melFrames));
    // After the interrupted call, clearing the flag gives a result identical to the first run, so
    // nothing from the stopped run carries over.
    EXPECT_EQ(out, before);
}

TEST(ConformerEncoder, FewMelFramesGiveFiniteFramesThenZeros) {
    const StateDumpWeights weights;
    ConformerEncoder encoder(weights, 1);
    const Golden golden("short");
    const auto mel = golden.array<float>("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    const auto frames = encoder.outputFrames(melFrames);
    // Valid lengths on each side of multiples of 8, chosen to exercise the rounding of the
    // encoder's valid length.
    for (const std::int32_t validMel : {1, 8, 9, 17}) {
        std::vector<float> out(static_cast<std::size_t>(64 * frames), 7.0f);
        const auto valid = encoder.encode(mel, melFrames, validMel, out);
        // The encoder's valid length is the mel valid length divided by 8, rounded up: 1 and 8
        // give 1, 9 gives 2, and 17 gives 3.
        EXPECT_EQ(valid, (validMel + 7) / 8) << validMel;
        for (std::int32_t r = 0; r < 64; ++r) {
            for (std::int32_t t = 0; t < frames; ++t) {
                const float v = out[static_cast<std::size_t>(r * frames + t)];
                // Frames below valid only need to be finite, since there is no reference for such
                // short inputs; every frame past valid must be exactly zero.
                ASSERT_TRUE(t < valid ? std::isfinite(v) : v == 0.0f) << validMel << ": " << t;
            }
        }
    }
}

// A source that hides or reshapes one tensor of the fixture.
class AlteredWeights : public WeightSource {
public:
    // When drop is true the named tensor disappears; otherwise it is returned with its last
    // dimension one smaller.
    AlteredWeights(const WeightSource& base, std::string name, bool drop)
        : base_(base), name_(std::move(name)), drop_(drop) {}
    const ParakeetConfig& config() const override { return base_.config(); }
    std::optional<TensorRef> find(std::string_view name) const override {
        auto tensor = base_.find(name);
        // The named tensor is altered only when the base source has it; a name the base lacks
        // stays missing either way.
        if (tensor && name == name_) {
            if (drop_) {
                return std::nullopt;
            }
            // Only the reported shape shrinks, and the bytes are still the base tensor's, so the
            // encoder has to reject the tensor by shape.
            tensor->shape.back() -= 1;
        }
        return tensor;
    }

private:
    const WeightSource& base_;
    std::string name_;
    bool drop_;
};

// The fixture's floating-point tensors stored as bfloat16 (round to nearest even), as a
// reduced-precision model set stores them.
class BFloat16Weights : public WeightSource {
public:
    explicit BFloat16Weights(const WeightSource& base) : base_(base) {}
    const ParakeetConfig& config() const override { return base_.config(); }
    std::optional<TensorRef> find(std::string_view name) const override {
        auto tensor = base_.find(name);
        // Tensors that are absent or not Float32 pass through unchanged.
        if (!tensor || tensor->type != DataType::Float32) {
            return tensor;
        }
        // The returned span points into this map entry, so the buffer lives as long as the source
        // does; map nodes do not move when other names are added.
        auto& stored = converted_[std::string(name)];
        const auto count = static_cast<std::size_t>(tensor->elementCount());
        stored.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, tensor->bytes.data() + 4 * i, 4);
            // Adding 0x7fff plus the lowest kept bit rounds to nearest with ties to even: a
            // dropped half of exactly 0x8000 carries into the upper half only when the kept bit is
            // 1.
            bits += 0x7fffu + ((bits >> 16) & 1u);
            // Keeps only the upper 16 bits, which are the sign, the exponent and the top 7
            // mantissa bits.
            stored[i] = static_cast<std::uint16_t>(bits >> 16);
        }
        tensor->type = DataType::BFloat16;
        tensor->bytes = std::as_bytes(std::span(stored));
        return tensor;
    }

private:
    const WeightSource& base_;
    // Mutable because find is const but has to store each converted tensor somewhere that outlives
    // the returned reference.
    mutable std::map<std::string, std::vector<std::uint16_t>> converted_;
};

TEST(ConformerEncoder, ReadsWeightsInTheTypeTheyAreStoredIn) {
    const StateDumpWeights weights;
    const BFloat16Weights reduced(weights);
    MelFrontEnd frontEnd(reduced);
    // The front end and the encoder both read from the bfloat16 source, so the mel features are
    // also computed from rounded weights.
    ConformerEncoder encoder(reduced, 1);
    const Golden golden("short");
    const auto audio = golden.array<float>("audio");
    const auto samples = static_cast<std::int32_t>(audio.size());
    const auto melFrames = frontEnd.frameCount(samples);
    std::vector<float> mel(static_cast<std::size_t>(128 * melFrames));
    const auto validMel = frontEnd.compute(audio, samples, mel);
    std::vector<float> out(static_cast<std::size_t>(64 * encoder.outputFrames(melFrames)));
    const auto valid = encoder.encode(mel, melFrames, validMel, out);
    // bfloat16 keeps 8 significant bits: close to NeMo, far from bytes misread as fp32.
    const auto frames = golden.shape("encoder")[1];
    EXPECT_LE(maxAbsDifference(leadingFrames(out, 64, frames, valid),
                               leadingFrames(golden.array<float>("encoder"), 64, frames, valid)),
              0.1f);
}

TEST(ConformerEncoder, MissingOrMisshapenTensorIsNamedInTheError) {
    const StateDumpWeights weights;
    // Three tensors from the positional attention, the convolutional subsampling and a convolution
    // block's batch norm; each is tried both missing and misshapen.
    for (const auto* name :
         {"encoder.layers.1.self_attn.linear_pos.weight", "encoder.pre_encode.conv.3.weight",
          "encoder.layers.0.conv.batch_norm.running_var"}) {
        for (const bool drop : {true, false}) {
            const AlteredWeights altered(weights, name, drop);
            try {
                // The constructor must throw WeightError; if it returns, the tensor was accepted,
                // and any other exception type escapes and errors the test.
                ConformerEncoder encoder(altered, 1);
                ADD_FAILURE() << name << " accepted";
            } catch (const WeightError& error) {
                // The error text has to contain the full tensor name so the faulty tensor can be
                // found.
                EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
            }
        }
    }
    // A configuration promising biases the checkpoint does not have.
    StateDumpWeights withBiases;
    // The checkpoint has no bias tensors, so asking for biases makes the encoder look up names
    // ending in .bias and fail.
    withBiases.mutableConfig().useBias = true;
    try {
        ConformerEncoder encoder(withBiases, 1);
        ADD_FAILURE() << "missing biases accepted";
    } catch (const WeightError& error) {
        EXPECT_NE(std::string(error.what()).find(".bias"), std::string::npos) << error.what();
    }
    const AlteredWeights noFilterbank(weights, "preprocessor.featurizer.fb", true);
    // MelFrontEnd also checks its weights on construction: without the filterbank tensor it throws
    // WeightError.
    EXPECT_THROW(MelFrontEnd{noFilterbank}, WeightError);
}

} // namespace
} // namespace quillo::ml::testing
