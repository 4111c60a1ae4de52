// The prediction network and the joint decision, as models, against NeMo's golden steps on the
// tiny fixture, and NeMo's greedy TDT tokens for each clip through a plain greedy loop.

#include "GreedyTdt.hpp"
#include "ParakeetFixture.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/Parakeet/DecoderModel.hpp"
#include "ml/Parakeet/JointDecisionModel.hpp"
#include "ml/Parakeet/JointNetwork.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillo::ml {
namespace {

const char* const clips[] = {"short", "medium", "long"};

using test::GoldenClip;

MultiArrayRef floats(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MultiArray::create(std::move(shape), DataType::Float32);
    EXPECT_TRUE(array.hasValue());
    (*array)->copyFrom(values);
    return *array;
}

MultiArrayRef int32s(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MultiArray::create(std::move(shape), DataType::Int32);
    EXPECT_TRUE(array.hasValue());
    (*array)->setValue(0, value);
    return *array;
}

// A [1, n, 1] float array laid out as the engine allocates them: rows padded to 16 elements,
// so the n values sit 16 apart.
MultiArrayRef paddedColumn(std::span<const float> values) {
    const auto n = static_cast<std::int64_t>(values.size());
    auto memory = std::make_shared<std::vector<float>>(static_cast<std::size_t>(n * 16), NAN);
    auto array = MultiArray::wrap(memory->data(), {1, n, 1}, DataType::Float32, {16 * n, 16, 1},
                                  [memory](void*) {});
    EXPECT_TRUE(array.hasValue());
    (*array)->copyFrom(values);
    return *array;
}

std::vector<float> contents(const MultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyTo(std::span<float>(values));
    return values;
}

void expectNear(std::span<const float> actual, std::span<const float> expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
    }
    EXPECT_LE(worst, 1e-4f) << what;
}

class ParakeetDecoderJoint : public ::testing::Test {
protected:
    test::StateDumpWeights weights{test::parakeetFixture() / "state"};
    ModelConfiguration configuration;
    std::shared_ptr<Model> decoder = DecoderModel::create(weights, configuration).value();
    std::shared_ptr<Model> joint = JointDecisionModel::create(weights, configuration).value();
    std::int64_t layers = weights.config().predLayers;
    std::int64_t hidden = weights.config().predHidden;
    std::int32_t blank = weights.config().blankId();
};

TEST_F(ParakeetDecoderJoint, DecoderStepsMatchNemoWithStateUpdatedInPlace) {
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        const auto targets = reference.ints("decoder_targets");
        const auto hIn = reference.floats("decoder_h_in");
        const auto cIn = reference.floats("decoder_c_in");
        const auto out = reference.floats("decoder_out");
        const auto hOut = reference.floats("decoder_h_out");
        const auto cOut = reference.floats("decoder_c_out");
        const auto state = static_cast<std::size_t>(layers * hidden);
        for (std::size_t step = 0; step < targets.size(); ++step) {
            auto h = floats({layers, 1, hidden}, std::span(hIn).subspan(step * state, state));
            auto c = floats({layers, 1, hidden}, std::span(cIn).subspan(step * state, state));
            DictionaryFeatureProvider input({{"targets", int32s({1, 1}, targets[step])},
                                             {"target_length", int32s({1}, 1)},
                                             {"h_in", h},
                                             {"c_in", c}});
            PredictionOptions options;
            options.outputBackings = {{"h_out", h}, {"c_out", c}};
            auto result = decoder->predict(input, options);
            ASSERT_TRUE(result.hasValue()) << result.error().description;
            EXPECT_EQ((*result)->featureValue("h_out"), h);
            EXPECT_EQ((*result)->featureValue("c_out"), c);
            auto output = (*result)->featureValue("decoder");
            ASSERT_TRUE(output);
            EXPECT_EQ(output->shapeString(), "1x" + std::to_string(hidden) + "x1");
            expectNear(contents(*output), std::span(out).subspan(step * hidden, hidden), "decoder");
            expectNear(contents(*h), std::span(hOut).subspan(step * state, state), "h_out");
            expectNear(contents(*c), std::span(cOut).subspan(step * state, state), "c_out");
        }
    }
}

TEST_F(ParakeetDecoderJoint, JointDecisionsAndLogitsMatchNemo) {
    auto network = JointNetwork::create(weights).value();
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        const auto encoderSteps = reference.floats("joint_encoder_step");
        const auto decoderSteps = reference.floats("joint_decoder_step");
        const auto logits = reference.floats("joint_logits");
        const auto tokens = reference.ints("joint_token");
        const auto probabilities = reference.floats("joint_prob");
        const auto durations = reference.ints("joint_duration");
        const auto d = static_cast<std::size_t>(weights.config().modelDim);
        const auto h = static_cast<std::size_t>(hidden);
        const auto width = static_cast<std::size_t>(weights.config().jointWidth());
        for (std::size_t step = 0; step < tokens.size(); ++step) {
            const auto encoderStep = std::span(encoderSteps).subspan(step * d, d);
            const auto decoderStep = std::span(decoderSteps).subspan(step * h, h);
            network.decide(encoderStep, decoderStep);
            expectNear(network.lastLogits(), std::span(logits).subspan(step * width, width),
                       "logits");

            DictionaryFeatureProvider input({{"encoder_step", paddedColumn(encoderStep)},
                                             {"decoder_step", paddedColumn(decoderStep)}});
            auto result = joint->predict(input);
            ASSERT_TRUE(result.hasValue()) << result.error().description;
            EXPECT_EQ((*result)->featureValue("token_id")->valueAt(0), tokens[step]);
            EXPECT_NEAR((*result)->featureValue("token_prob")->valueAt(0), probabilities[step],
                        1e-5);
            EXPECT_EQ((*result)->featureValue("duration")->valueAt(0), durations[step]);
        }
    }
}

// A decoding loop projects a window's frames at once and decides at each: NeMo's logits again,
// whichever way the encoder output is laid out (time-major, hidden-major, or time reversed).
TEST_F(ParakeetDecoderJoint, DecisionsAtProjectedFramesMatchNemo) {
    auto network = JointNetwork::create(weights).value();
    const GoldenClip reference("medium");
    const auto encoderSteps = reference.floats("joint_encoder_step");
    const auto decoderSteps = reference.floats("joint_decoder_step");
    const auto logits = reference.floats("joint_logits");
    const auto d = static_cast<std::int64_t>(weights.config().modelDim);
    const auto h = static_cast<std::size_t>(hidden);
    const auto width = static_cast<std::size_t>(weights.config().jointWidth());
    const auto steps = static_cast<std::int64_t>(reference.ints("joint_token").size());
    std::vector<float> hiddenMajor(encoderSteps.size());
    for (std::int64_t t = 0; t < steps; ++t) {
        for (std::int64_t i = 0; i < d; ++i) {
            hiddenMajor[static_cast<std::size_t>(i * steps + t)] =
                encoderSteps[static_cast<std::size_t>(t * d + i)];
        }
    }
    struct Layout {
        const char* name;
        const float* frames;
        std::int64_t timeStride, hiddenStride;
    };
    const Layout layouts[] = {
        {"time-major", encoderSteps.data(), d, 1},
        {"hidden-major", hiddenMajor.data(), 1, steps},
        {"time reversed", encoderSteps.data() + (steps - 1) * d, -d, 1},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_TRUE(network.projectEncoderFrames(layout.frames, steps, layout.timeStride,
                                                 layout.hiddenStride));
        ASSERT_EQ(network.projectedFrameCount(), steps);
        for (std::int64_t t = 0; t < steps; ++t) {
            // Frame t of the reversed view is step steps-1-t.
            const auto step = static_cast<std::size_t>(layout.timeStride < 0 ? steps - 1 - t : t);
            network.decideAt(t, std::span(decoderSteps).subspan(step * h, h));
            expectNear(network.lastLogits(), std::span(logits).subspan(step * width, width),
                       "logits");
        }
    }
}

TEST_F(ParakeetDecoderJoint, GreedyLoopReproducesNemoTokensForEveryClip) {
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        const auto result =
            test::greedyDecode(*decoder, *joint, weights.config(), reference.floats("encoder"),
                               reference.shape("encoder")[1], reference.scalar("encoder_length"));
        EXPECT_FALSE(result.tokens.empty());
        EXPECT_EQ(result.tokens, reference.greedy("tokens"));
        EXPECT_EQ(result.frames, reference.greedy("token_frames"));
        EXPECT_EQ(result.durations, reference.greedy("token_durations"));
    }
}

TEST_F(ParakeetDecoderJoint, DescriptionsNameTheContractFeaturesInOrder) {
    EXPECT_EQ(decoder->description().inputNames(),
              (std::vector<std::string>{"targets", "target_length", "h_in", "c_in"}));
    EXPECT_EQ(decoder->description().outputNames(),
              (std::vector<std::string>{"decoder", "h_out", "c_out"}));
    EXPECT_EQ(joint->description().inputNames(),
              (std::vector<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_EQ(joint->description().outputNames(),
              (std::vector<std::string>{"token_id", "token_prob", "duration"}));
}

TEST_F(ParakeetDecoderJoint, BadInputsAndBackingsAreRefusedWithoutTouchingTheState) {
    auto h = floats({layers, 1, hidden}, std::vector<float>(layers * hidden, 0.5f));
    auto c = floats({layers, 1, hidden}, std::vector<float>(layers * hidden, 0.5f));
    auto narrow = floats({layers, 1, hidden - 1}, std::vector<float>(layers * (hidden - 1), 0.0f));
    struct Case {
        const char* name;
        std::map<std::string, MultiArrayRef, std::less<>> inputs;
        std::map<std::string, MultiArrayRef, std::less<>> backings;
        MLError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"missing c_in",
         {{"targets", int32s({1, 1}, 3)}, {"target_length", int32s({1}, 1)}, {"h_in", h}},
         {},
         MLError::Kind::missingFeature,
         "Missing input feature 'c_in'"},
        {"float token",
         {{"targets", floats({1, 1}, std::vector{3.0f})},
          {"target_length", int32s({1}, 1)},
          {"h_in", h},
          {"c_in", c}},
         {},
         MLError::Kind::featureMismatch,
         "Input feature 'targets' is float32 1x1, expected int32 1x1"},
        {"narrow state",
         {{"targets", int32s({1, 1}, 3)},
          {"target_length", int32s({1}, 1)},
          {"h_in", narrow},
          {"c_in", c}},
         {},
         MLError::Kind::featureMismatch,
         "Input feature 'h_in' is float32 2x1x31"},
        {"token past the blank",
         {{"targets", int32s({1, 1}, blank + 1)},
          {"target_length", int32s({1}, 1)},
          {"h_in", h},
          {"c_in", c}},
         {{"h_out", h}},
         MLError::Kind::invalidInput,
         "Token 97 is outside the vocabulary (0-96)"},
        {"negative token",
         {{"targets", int32s({1, 1}, -1)},
          {"target_length", int32s({1}, 1)},
          {"h_in", h},
          {"c_in", c}},
         {},
         MLError::Kind::invalidInput,
         "Token -1 is outside"},
        {"backing of the wrong shape",
         {{"targets", int32s({1, 1}, 3)},
          {"target_length", int32s({1}, 1)},
          {"h_in", h},
          {"c_in", c}},
         {{"h_out", narrow}},
         MLError::Kind::featureMismatch,
         "Output backing for 'h_out' is float32 2x1x31"},
        {"backing of an unknown output",
         {{"targets", int32s({1, 1}, 3)},
          {"target_length", int32s({1}, 1)},
          {"h_in", h},
          {"c_in", c}},
         {{"logits", h}},
         MLError::Kind::featureMismatch,
         "Output backing for 'logits', which is not an output"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PredictionOptions options;
        options.outputBackings = testCase.backings;
        auto result = decoder->predict(DictionaryFeatureProvider(testCase.inputs), options);
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error().kind, testCase.kind);
        EXPECT_EQ(result.error().description.rfind(testCase.text, 0), 0u)
            << result.error().description;
        EXPECT_EQ(contents(*h), std::vector<float>(layers * hidden, 0.5f));
    }
}

TEST(ParakeetWeights, MissingOrMisshapenWeightsAreClearErrors) {
    test::StateDumpWeights weights{test::parakeetFixture() / "state"};
    weights.mutableConfig().predHidden = 48;
    auto decoder = DecoderModel::create(weights, {});
    ASSERT_FALSE(decoder.hasValue());
    EXPECT_EQ(decoder.error().description,
              "Weight 'decoder.prediction.embed.weight' has shape 97x32, expected 97x48");

    test::StateDumpWeights moreLayers{test::parakeetFixture() / "state"};
    moreLayers.mutableConfig().predLayers = 3;
    auto deeper = DecoderModel::create(moreLayers, {});
    ASSERT_FALSE(deeper.hasValue());
    EXPECT_EQ(deeper.error().description,
              "Weight 'decoder.prediction.dec_rnn.lstm.weight_ih_l2' is missing");

    test::StateDumpWeights widerVocabulary{test::parakeetFixture() / "state"};
    widerVocabulary.mutableConfig().vocabularySize = 128;
    auto joint = JointDecisionModel::create(widerVocabulary, {});
    ASSERT_FALSE(joint.hasValue());
    EXPECT_EQ(joint.error().description,
              "Weight 'joint.joint_net.2.weight' has shape 102x32, expected 134x32");
}

} // namespace
} // namespace quillo::ml
