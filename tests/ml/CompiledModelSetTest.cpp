// The four models loaded from folders our compiler wrote from the tiny NeMo checkpoint: one
// 15 s window of each clip through preprocessor, encoder, decoder and joint, against NeMo.

#include "GreedyTdt.hpp"
#include "ParakeetFixture.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/ModelLoader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace quillo::ml {
namespace {

// Each name selects one golden clip whose NeMo audio, lengths, encoder output and greedy tokens
// are read through GoldenClip.
const char* const clips[] = {"short", "medium", "long"};

namespace fs = std::filesystem;
using test::GoldenClip;

// Length in samples of the one 15 s window that every clip is padded to before it reaches the
// preprocessor.
constexpr std::int64_t windowSamples = 240000;

// Compiles the tiny checkpoint once for the whole suite, and each test loads the models it needs
// from that shared output folder.
class CompiledModelSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the folder name keeps test processes running at the same time from
        // compiling into the same folder, and remove_all clears whatever an earlier run with the
        // same id left behind.
        folder_ = fs::temp_directory_path() / ("quillo-model-set-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        auto compiled = ModelCompiler::compile(test::parakeetFixture() / "tiny.nemo", folder_, {},
                                               Precision::Float32);
        ASSERT_TRUE(compiled.hasValue()) << compiled.error().description;
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void; a failed load instead returns nullptr, which callers then assert on.
    static std::shared_ptr<Model> load(const char* name, int threads = 1) {
        ModelConfiguration configuration;
        configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
        configuration.threadCount = threads;
        auto model = loadModel(folder_ / name, configuration);
        EXPECT_TRUE(model.hasValue()) << model.error().description;
        return model.hasValue() ? *model : nullptr;
    }

    // Set once in SetUpTestSuite and read by every test and by TearDownTestSuite.
    static inline fs::path folder_;
};

TEST_F(CompiledModelSet, EachFolderLoadsAsItsNetworkWithTheContractFeatures) {
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"preprocessor", {"audio_signal", "audio_length"}},
        {"encoder", {"mel", "mel_length"}},
        {"decoder", {"targets", "target_length", "h_in", "c_in"}},
        {"joint", {"encoder_step", "decoder_step"}},
    };
    for (const auto& [name, inputs] : expected) {
        auto model = load(name);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->description().inputNames(), inputs) << name;
        // The compute units asked for in load must come back unchanged from the loaded model's
        // configuration.
        EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    }
    // The preprocessor's outputs are exactly what the encoder takes.
    EXPECT_EQ(load("preprocessor")->description().outputNames(),
              load("encoder")->description().inputNames());
}

TEST_F(CompiledModelSet, OneWindowPerClipMatchesNemoFromAudioToTokens) {
    auto preprocessor = load("preprocessor");
    // Only the encoder runs with two threads, so the tight encoder comparison below also covers a
    // multithreaded run.
    auto encoder = load("encoder", 2);
    auto decoder = load("decoder");
    auto joint = load("joint");
    ASSERT_TRUE(preprocessor && encoder && decoder && joint);
    // Used only for its configuration: modelDim gives the encoder output shape, and the whole
    // config is passed to greedyDecode.
    const test::StateDumpWeights weights(test::parakeetFixture() / "state");
    const auto& config = weights.config();
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        // Pad to one 15 s window so every model call sees one shape.
        const auto audio = reference.floats("audio");
        auto signal = MultiArray::create({1, windowSamples}, DataType::Float32).value();
        // Only the clip's own samples are copied into the front of the window; audio_length tells
        // the preprocessor how many of the samples are real.
        std::copy(audio.begin(), audio.end(), signal->data<float>());
        DictionaryFeatureProvider input(
            {{"audio_signal", signal},
             {"audio_length",
              test::filledArray({1}, DataType::Int32, static_cast<double>(audio.size()))}});

        auto mel = preprocessor->predict(input);
        ASSERT_TRUE(mel.hasValue()) << mel.error().description;
        EXPECT_EQ((*mel)->featureValue("mel_length")->valueAt(0), reference.scalar("mel_length"));

        auto encoded = encoder->predict(**mel);
        ASSERT_TRUE(encoded.hasValue()) << encoded.error().description;
        const auto& output = *(*encoded)->featureValue("encoder");
        const auto length = reference.scalar("encoder_length");
        // A padded window always gives 188 encoder frames, laid out dimension-major, so frame t of
        // dimension d sits at d * 188 + t.
        ASSERT_EQ(output.shape(), (std::vector<std::int64_t>{1, config.modelDim, 188}));
        EXPECT_EQ((*encoded)->featureValue("encoder_length")->valueAt(0), length);

        const auto nemoEncoder = reference.floats("encoder");
        // NeMo encoded the unpadded clip, so its frame count, and therefore its row stride,
        // differs from 188.
        const auto referenceFrames = reference.shape("encoder")[1];
        float worst = 0.0f;
        for (std::int64_t d = 0; d < config.modelDim; ++d) {
            // Only frames below the valid encoder length are compared; frames past it have no NeMo
            // counterpart.
            for (std::int64_t t = 0; t < length; ++t) {
                worst = std::max(
                    worst,
                    std::abs(output.data<float>()[d * 188 + t] -
                             nemoEncoder[static_cast<std::size_t>(d * referenceFrames + t)]));
            }
            // Frame 187 lies past the valid length of every clip here, and it must come out
            // exactly zero.
            EXPECT_EQ(output.data<float>()[d * 188 + 187], 0.0f); // padding costs nothing
        }
        EXPECT_LE(worst, 1e-4f);

        // The decoder gets the whole 188-frame buffer together with the valid length, so it has to
        // stop on the length rather than on the buffer size.
        const auto result = test::greedyDecode(
            *decoder, *joint, config, std::span<const float>(output.data<float>(), output.count()),
            188, static_cast<std::int32_t>((*encoded)->featureValue("encoder_length")->valueAt(0)));
        EXPECT_EQ(result.tokens, reference.greedy("tokens"));
        EXPECT_EQ(result.frames, reference.greedy("token_frames"));
    }
}

TEST_F(CompiledModelSet, BadFoldersAndLengthsAreClearErrors) {
    const auto scratch = folder_.string() + "-broken";
    fs::create_directories(scratch + "/Empty");
    // A copied decoder folder whose header.bin is then overwritten with text is loadable in layout
    // but not in content.
    fs::copy(folder_ / "decoder", scratch + "/Garbled");
    std::ofstream(scratch + "/Garbled/header.bin", std::ios::trunc) << "not a model";
    for (const auto* name : {"Missing", "Empty", "Garbled"}) {
        // Missing is never created; all three folders must fail with invalidModel and a non-empty
        // description.
        auto model = loadModel(fs::path(scratch) / name, {});
        ASSERT_FALSE(model.hasValue()) << name;
        EXPECT_EQ(model.error().kind, MLError::Kind::invalidModel);
        EXPECT_FALSE(model.error().description.empty());
    }
    fs::remove_all(scratch);

    auto preprocessor = load("preprocessor");
    // The declared audio_length is one sample more than audio_signal holds, and the preprocessor
    // must refuse it with exactly this message instead of reading past the array.
    DictionaryFeatureProvider tooLong(
        {{"audio_signal", test::filledArray({1, 16000}, DataType::Float32, 0)},
         {"audio_length", test::filledArray({1}, DataType::Int32, 16001)}});
    auto refused = preprocessor->predict(tooLong);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().description,
              "audio_length 16001 does not fit the 16000 samples of audio_signal");
}

} // namespace
} // namespace quillo::ml
