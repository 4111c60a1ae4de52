#include "ml/Parakeet/ConformerEncoder.hpp"

#include "ParakeetFixture.hpp"
#include "ml/Parakeet/MelFrontEnd.hpp"
#include "ml/Parakeet/WeightError.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace quillo::ml::test {
namespace {

constexpr std::int32_t kWindowSamples = 240'000;

// Frames [0, count) of a [rows, frames] row-major array.
std::vector<float> leadingFrames(const std::vector<float>& array, std::int64_t rows,
                                 std::int64_t frames, std::int64_t count) {
    std::vector<float> result;
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto row = array.begin() + r * frames;
        result.insert(result.end(), row, row + count);
    }
    return result;
}

class ConformerEncoderGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(ConformerEncoderGolden, MatchesNeMoOnItsMelFeatures) {
    const StateDumpWeights weights(parakeetFixture() / "state");
    ConformerEncoder encoder(weights, 2);
    const GoldenClip golden(GetParam());
    const auto mel = golden.floats("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    const auto expected = golden.floats("encoder");

    ASSERT_EQ(encoder.outputFrames(melFrames), golden.shape("encoder")[1]);
    std::vector<float> out(expected.size(), 7.0f);
    const auto valid = encoder.encode(mel, melFrames, golden.scalar("mel_length"), out);
    ASSERT_EQ(valid, golden.scalar("encoder_length"));
    // A buffer one hop longer than its valid samples has one encoder frame of padding, which
    // NeMo fills with whatever the padding computes; only valid frames are compared.
    const auto frames = golden.shape("encoder")[1];
    const auto dim = golden.shape("encoder")[0];
    EXPECT_LE(maxAbsDifference(leadingFrames(out, dim, frames, valid),
                               leadingFrames(expected, dim, frames, valid)),
              1e-4f);
}

TEST_P(ConformerEncoderGolden, WindowPaddedClipGivesTheSameFramesFollowedByZeros) {
    const StateDumpWeights weights(parakeetFixture() / "state");
    MelFrontEnd frontEnd(weights);
    ConformerEncoder encoder(weights, 1);
    const GoldenClip golden(GetParam());
    auto audio = golden.floats("audio");
    const auto samples = static_cast<std::int32_t>(audio.size());
    audio.resize(kWindowSamples, 0.0f);

    const auto melFrames = frontEnd.frameCount(kWindowSamples);
    std::vector<float> mel(static_cast<std::size_t>(128 * melFrames));
    const auto validMel = frontEnd.compute(audio, samples, mel);
    const auto frames = encoder.outputFrames(melFrames);
    ASSERT_EQ(frames, golden.shape("padded_encoder")[1]);
    std::vector<float> out(static_cast<std::size_t>(encoder.modelDim() * frames), 7.0f);
    const auto valid = encoder.encode(mel, melFrames, validMel, out);
    ASSERT_EQ(valid, golden.scalar("padded_encoder_length"));

    const auto dim = encoder.modelDim();
    const auto expected = golden.floats("encoder");
    const auto unpaddedFrames = golden.shape("encoder")[1];
    EXPECT_LE(maxAbsDifference(leadingFrames(out, dim, frames, valid),
                               leadingFrames(expected, dim, unpaddedFrames, valid)),
              1e-4f);
    // NeMo leaves padding garbage past the valid frames; we promise zeros.
    for (std::int64_t r = 0; r < dim; ++r) {
        for (std::int64_t t = valid; t < frames; ++t) {
            ASSERT_EQ(out[static_cast<std::size_t>(r * frames + t)], 0.0f) << r << ", " << t;
        }
    }

    // The same encoder, now holding state sized for the whole window, on the unpadded clip.
    const auto goldenMel = golden.floats("mel");
    std::vector<float> unpadded(expected.size());
    ASSERT_EQ(encoder.encode(goldenMel, static_cast<std::int32_t>(golden.shape("mel")[1]),
                             golden.scalar("mel_length"), unpadded),
              valid);
    EXPECT_LE(maxAbsDifference(leadingFrames(unpadded, dim, unpaddedFrames, valid),
                               leadingFrames(expected, dim, unpaddedFrames, valid)),
              1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Clips, ConformerEncoderGolden,
                         ::testing::Values("short", "medium", "long"));

TEST(ConformerEncoder, RejectsInconsistentSizes) {
    const StateDumpWeights weights(parakeetFixture() / "state");
    ConformerEncoder encoder(weights, 1);
    std::vector<float> mel(128 * 100, 0.0f);
    std::vector<float> out(static_cast<std::size_t>(64 * encoder.outputFrames(100)));
    EXPECT_THROW(encoder.encode(mel, 100, 101, out), std::invalid_argument);
    EXPECT_THROW(encoder.encode(mel, 101, 50, out), std::invalid_argument);
    std::vector<float> small(out.size() - 1);
    EXPECT_THROW(encoder.encode(mel, 100, 50, small), std::invalid_argument);
    EXPECT_EQ(encoder.encode(mel, 100, 0, out), 0);
}

// A source that hides or reshapes one tensor of the fixture.
class AlteredWeights : public WeightSource {
public:
    AlteredWeights(const WeightSource& base, std::string name, bool drop)
        : base_(base), name_(std::move(name)), drop_(drop) {}
    const ParakeetConfig& config() const override { return base_.config(); }
    std::optional<TensorRef> find(std::string_view name) const override {
        auto tensor = base_.find(name);
        if (tensor && name == name_) {
            if (drop_) {
                return std::nullopt;
            }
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
        if (!tensor || tensor->type != DataType::Float32) {
            return tensor;
        }
        auto& stored = converted_[std::string(name)];
        const auto count = static_cast<std::size_t>(tensor->elementCount());
        stored.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, tensor->bytes.data() + 4 * i, 4);
            bits += 0x7fffu + ((bits >> 16) & 1u);
            stored[i] = static_cast<std::uint16_t>(bits >> 16);
        }
        tensor->type = DataType::BFloat16;
        tensor->bytes = std::as_bytes(std::span(stored));
        return tensor;
    }

private:
    const WeightSource& base_;
    mutable std::map<std::string, std::vector<std::uint16_t>> converted_;
};

TEST(ConformerEncoder, ReadsWeightsInTheTypeTheyAreStoredIn) {
    const StateDumpWeights weights(parakeetFixture() / "state");
    const BFloat16Weights reduced(weights);
    MelFrontEnd frontEnd(reduced);
    ConformerEncoder encoder(reduced, 1);
    const GoldenClip golden("short");
    const auto audio = golden.floats("audio");
    const auto samples = static_cast<std::int32_t>(audio.size());
    const auto melFrames = frontEnd.frameCount(samples);
    std::vector<float> mel(static_cast<std::size_t>(128 * melFrames));
    const auto validMel = frontEnd.compute(audio, samples, mel);
    std::vector<float> out(static_cast<std::size_t>(64 * encoder.outputFrames(melFrames)));
    const auto valid = encoder.encode(mel, melFrames, validMel, out);
    // bfloat16 keeps 8 significant bits: close to NeMo, far from bytes misread as fp32.
    const auto frames = golden.shape("encoder")[1];
    EXPECT_LE(maxAbsDifference(leadingFrames(out, 64, frames, valid),
                               leadingFrames(golden.floats("encoder"), 64, frames, valid)),
              0.1f);
}

TEST(ConformerEncoder, MissingOrMisshapenTensorIsNamedInTheError) {
    const StateDumpWeights weights(parakeetFixture() / "state");
    for (const auto* name :
         {"encoder.layers.1.self_attn.linear_pos.weight", "encoder.pre_encode.conv.3.weight",
          "encoder.layers.0.conv.batch_norm.running_var"}) {
        for (const bool drop : {true, false}) {
            const AlteredWeights altered(weights, name, drop);
            try {
                ConformerEncoder encoder(altered, 1);
                ADD_FAILURE() << name << " accepted";
            } catch (const WeightError& error) {
                EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
            }
        }
    }
    const AlteredWeights noFilterbank(weights, "preprocessor.featurizer.fb", true);
    EXPECT_THROW(MelFrontEnd{noFilterbank}, WeightError);
}

} // namespace
} // namespace quillo::ml::test
