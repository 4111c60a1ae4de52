// The four networks opened from the folders our compiler wrote from the tiny NeMo checkpoint: one
// 15 s window of each clip through the front end, encoder, prediction network and joint, against
// NeMo.

#include "GreedyTdt.hpp"
#include "ParakeetFixture.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "ml/Compiled/NetworkKind.hpp"
#include "ml/Parakeet/ParakeetModel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace quillo::ml {
namespace {

const char* const clips[] = {"short", "medium", "long"};

namespace fs = std::filesystem;
using test::GoldenClip;

constexpr std::int64_t windowSamples = 240000;

class CompiledModelSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("quillo-model-set-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        auto compiled = ModelCompiler::compile(test::parakeetFixture() / "tiny.nemo", folder_, {},
                                               Precision::Float32);
        ASSERT_TRUE(compiled.hasValue()) << compiled.error().description;
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static std::unique_ptr<ParakeetModel> open(int threads = 1) {
        auto model = ParakeetModel::open(folder_, threads);
        EXPECT_TRUE(model.hasValue()) << model.error().description;
        return model.hasValue() ? std::move(*model) : nullptr;
    }

    static inline fs::path folder_;
};

TEST_F(CompiledModelSet, OpensWithTheSizesOfItsNetworks) {
    auto model = open();
    ASSERT_TRUE(model);
    const test::StateDumpWeights weights(test::parakeetFixture() / "state");
    const auto& config = weights.config();
    const auto sizes = model->sizes();
    EXPECT_EQ(sizes.melBands, config.melBands);
    EXPECT_EQ(sizes.encoderDim, config.modelDim);
    EXPECT_EQ(sizes.predictionLayers, config.predLayers);
    EXPECT_EQ(sizes.predictionHidden, config.predHidden);
    EXPECT_EQ(sizes.tokenCount, config.blankId() + 1);
    EXPECT_EQ(sizes.durationCount, static_cast<std::int32_t>(config.durations.size()));
    EXPECT_EQ(model->precision(), Precision::Float32);
}

TEST_F(CompiledModelSet, OneWindowPerClipMatchesNemoFromAudioToTokens) {
    auto model = open(2);
    ASSERT_TRUE(model);
    const test::StateDumpWeights weights(test::parakeetFixture() / "state");
    const auto& config = weights.config();
    MelFeatures mel;
    EncodedWindow encoded;
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        // Pad to one 15 s window, as the recogniser does.
        auto audio = reference.floats("audio");
        const auto valid = static_cast<std::int32_t>(audio.size());
        audio.resize(windowSamples, 0.0f);

        ASSERT_TRUE(model->features(audio, valid, mel).hasValue());
        EXPECT_EQ(mel.validFrames, reference.scalar("mel_length"));

        auto done = model->encode(mel, encoded);
        ASSERT_TRUE(done.hasValue()) << done.error().description;
        const auto length = reference.scalar("encoder_length");
        ASSERT_EQ(encoded.dim, config.modelDim);
        ASSERT_EQ(encoded.frames, 188);
        EXPECT_EQ(encoded.validFrames, length);

        const auto nemoEncoder = reference.floats("encoder");
        const auto referenceFrames = reference.shape("encoder")[1];
        float worst = 0.0f;
        for (std::int64_t d = 0; d < config.modelDim; ++d) {
            const auto* row = encoded.values.data() + d * 188;
            for (std::int64_t t = 0; t < length; ++t) {
                worst = std::max(
                    worst,
                    std::abs(row[t] -
                             nemoEncoder[static_cast<std::size_t>(d * referenceFrames + t)]));
            }
            EXPECT_EQ(row[187], 0.0f); // padding costs nothing
        }
        EXPECT_LE(worst, 1e-4f);

        const auto result = test::greedyDecode(*model, config, encoded);
        EXPECT_EQ(result.tokens, reference.greedy("tokens"));
        EXPECT_EQ(result.frames, reference.greedy("token_frames"));
    }
}

TEST_F(CompiledModelSet, BadFoldersAndLengthsAreClearErrors) {
    const auto encoderFolder = std::string(modelFolderName(NetworkKind::Encoder));
    const auto decoderFolder = std::string(modelFolderName(NetworkKind::Decoder));
    struct Case {
        const char* name;
        void (*damage)(const fs::path& set, const std::string& encoder, const std::string& decoder);
        NetworkKind named; // the network the message names
    } cases[] = {
        {"a network folder missing",
         [](const fs::path& set, const std::string& encoder, const std::string&) {
             fs::remove_all(set / encoder);
         },
         NetworkKind::Encoder},
        {"a garbled header",
         [](const fs::path& set, const std::string&, const std::string& decoder) {
             for (const auto& entry : fs::directory_iterator(set / decoder)) {
                 if (entry.path().filename() != "weights.bin") {
                     std::ofstream(entry.path(), std::ios::trunc) << "not a model";
                 }
             }
         },
         NetworkKind::Decoder},
        {"another network in the folder",
         [](const fs::path& set, const std::string& encoder, const std::string& decoder) {
             fs::remove_all(set / encoder);
             fs::copy(set / decoder, set / encoder);
         },
         NetworkKind::Encoder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scratch = fs::path(folder_.string() + "-broken");
        fs::remove_all(scratch);
        fs::copy(folder_, scratch, fs::copy_options::recursive);
        c.damage(scratch, encoderFolder, decoderFolder);
        auto model = ParakeetModel::open(scratch, 1);
        ASSERT_FALSE(model.hasValue());
        EXPECT_EQ(model.error().kind, MLError::Kind::invalidModel);
        EXPECT_NE(model.error().description.find(modelFolderName(c.named)), std::string::npos)
            << model.error().description;
        fs::remove_all(scratch);
    }

    auto model = open();
    ASSERT_TRUE(model);
    MelFeatures mel;
    const std::vector<float> second(16000, 0.0f);
    auto refused = model->features(second, 16001, mel);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().description,
              "The valid length 16001 is outside the audio's 16000 samples");
}

} // namespace
} // namespace quillo::ml
