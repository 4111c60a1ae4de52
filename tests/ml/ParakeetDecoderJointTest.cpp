// The prediction network and the joint against NeMo's golden steps on the tiny fixture, and
// NeMo's greedy TDT tokens for each clip through a plain greedy loop.

#include "GreedyTdt.hpp"
#include "ParakeetFixture.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillo::ml {
namespace {

// Checks the tiny fixture's prediction network and joint network against NeMo's golden arrays for
// each clip, then checks a plain greedy loop against NeMo's greedy tokens. Each golden array holds
// every step's values end to end, so each test slices out one step by multiplying the step index
// by that array's width. The shared fixture builds both networks once from the state dump, and the
// tests call them in turn. Between calls, the joint keeps only the logits of its last decision and
// the frames it last projected.
const char* const clips[] = {"short", "medium", "long"};

using test::GoldenClip;

// Only the worst element is compared with the 1e-4 bound, so a single bad value fails the check. A
// size mismatch stops the check before any element is indexed.
void expectNear(std::span<const float> actual, std::span<const float> expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
    }
    EXPECT_LE(worst, 1e-4f) << what;
}

// Both networks are built from the same state dump. create() is unwrapped with value(), so a
// failure to build surfaces when the fixture is constructed, before any test body runs.
class ParakeetDecoderJoint : public ::testing::Test {
protected:
    test::StateDumpWeights weights{test::parakeetFixture() / "state"};
    PredictionNetwork prediction = PredictionNetwork::create(weights).value();
    JointNetwork joint = JointNetwork::create(weights).value();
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
        // Each golden step stores the state of every LSTM layer end to end, so one step's h or c
        // spans layers * hidden floats.
        const auto state = static_cast<std::size_t>(layers * hidden);
        std::vector<float> output(static_cast<std::size_t>(hidden));
        for (std::size_t step = 0; step < targets.size(); ++step) {
            // h and c are reloaded from NeMo's input for every step, so an error in one step
            // cannot carry into the next.
            const auto stepIn = std::span(hIn).subspan(step * state, state);
            std::vector<float> h(stepIn.begin(), stepIn.end());
            const auto cellIn = std::span(cIn).subspan(step * state, state);
            std::vector<float> c(cellIn.begin(), cellIn.end());
            // The same vectors are passed as input and output state, which checks that step()
            // gives NeMo's values when it overwrites its own input.
            prediction.step(targets[step], h, c, h, c, output);
            expectNear(output, std::span(out).subspan(step * hidden, hidden), "decoder");
            expectNear(h, std::span(hOut).subspan(step * state, state), "h_out");
            expectNear(c, std::span(cOut).subspan(step * state, state), "c_out");
        }
    }
}

TEST_F(ParakeetDecoderJoint, JointDecisionsAndLogitsMatchNemo) {
    auto& network = joint;
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip);
        const GoldenClip reference(clip);
        const auto encoderSteps = reference.floats("joint_encoder_step");
        const auto decoderSteps = reference.floats("joint_decoder_step");
        const auto logits = reference.floats("joint_logits");
        const auto tokens = reference.ints("joint_token");
        const auto probabilities = reference.floats("joint_prob");
        const auto durations = reference.ints("joint_duration");
        // d, h and width are the per-step widths of the encoder, decoder and logits arrays, and
        // are used to slice them.
        const auto d = static_cast<std::size_t>(weights.config().modelDim);
        const auto h = static_cast<std::size_t>(hidden);
        const auto width = static_cast<std::size_t>(weights.config().jointWidth());
        for (std::size_t step = 0; step < tokens.size(); ++step) {
            const auto encoderStep = std::span(encoderSteps).subspan(step * d, d);
            const auto decoderStep = std::span(decoderSteps).subspan(step * h, h);
            // decide() returns the chosen token, its probability and the duration index.
            // lastLogits() then holds the logits of this call, which are checked before the next
            // step replaces them.
            const auto decision = network.decide(encoderStep, decoderStep);
            expectNear(network.lastLogits(), std::span(logits).subspan(step * width, width),
                       "logits");
            EXPECT_EQ(decision.token, tokens[step]);
            EXPECT_NEAR(decision.probability, probabilities[step], 1e-5);
            EXPECT_EQ(decision.durationIndex, durations[step]);
        }
    }
}

// A decoding loop projects a window's frames at once and decides at each: NeMo's logits again,
// whichever way the encoder output is laid out (time-major, hidden-major, or time reversed).
TEST_F(ParakeetDecoderJoint, DecisionsAtProjectedFramesMatchNemo) {
    auto& network = joint;
    const GoldenClip reference("medium");
    const auto encoderSteps = reference.floats("joint_encoder_step");
    const auto decoderSteps = reference.floats("joint_decoder_step");
    const auto logits = reference.floats("joint_logits");
    const auto d = static_cast<std::int64_t>(weights.config().modelDim);
    const auto h = static_cast<std::size_t>(hidden);
    const auto width = static_cast<std::size_t>(weights.config().jointWidth());
    const auto steps = static_cast<std::int64_t>(reference.ints("joint_token").size());
    // Element (t, i) moves from t * d + i to i * steps + t. For example, with steps = 3 the hidden
    // value 1 of frame 2 lands at index 5.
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
    // Each layout points at frame 0 and gives the stride between frames and between hidden values.
    // In the reversed view, frame 0 is the last step, and the negative time stride walks back
    // toward the first.
    const Layout layouts[] = {
        {"time-major", encoderSteps.data(), d, 1},
        {"hidden-major", hiddenMajor.data(), 1, steps},
        {"time reversed", encoderSteps.data() + (steps - 1) * d, -d, 1},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // projectEncoderFrames() keeps every projected frame. decideAt(t, ...) then looks frames
        // up by the view's own index, not by the golden step.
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
            test::greedyDecode(prediction, joint, weights.config(), reference.floats("encoder"),
                               reference.shape("encoder")[1], reference.scalar("encoder_length"));
        // This keeps the test from passing when both the loop and NeMo produce nothing.
        EXPECT_FALSE(result.tokens.empty());
        EXPECT_EQ(result.tokens, reference.greedy("tokens"));
        EXPECT_EQ(result.frames, reference.greedy("token_frames"));
        EXPECT_EQ(result.durations, reference.greedy("token_durations"));
    }
}

TEST(ParakeetWeights, MissingOrMisshapenWeightsAreClearErrors) {
    test::StateDumpWeights weights{test::parakeetFixture() / "state"};
    // Changing only the configured width makes the embedding's expected shape differ from the
    // stored one. The error message gives both shapes.
    weights.mutableConfig().predHidden = 48;
    auto decoder = PredictionNetwork::create(weights);
    ASSERT_FALSE(decoder.hasValue());
    EXPECT_EQ(decoder.error().description,
              "Weight 'decoder.prediction.embed.weight' has shape 97x32, expected 97x48");

    test::StateDumpWeights moreLayers{test::parakeetFixture() / "state"};
    // One more layer than the dump holds makes the loader look for a layer index it does not have.
    // It reports that missing name rather than a shape.
    moreLayers.mutableConfig().predLayers = 3;
    auto deeper = PredictionNetwork::create(moreLayers);
    ASSERT_FALSE(deeper.hasValue());
    EXPECT_EQ(deeper.error().description,
              "Weight 'decoder.prediction.dec_rnn.lstm.weight_ih_l2' is missing");

    test::StateDumpWeights widerVocabulary{test::parakeetFixture() / "state"};
    // The joint's output row count follows the configured vocabulary, so a larger value gives a
    // shape mismatch on the output projection.
    widerVocabulary.mutableConfig().vocabularySize = 128;
    auto joint = JointNetwork::create(widerVocabulary);
    ASSERT_FALSE(joint.hasValue());
    EXPECT_EQ(joint.error().description,
              "Weight 'joint.joint_net.2.weight' has shape 102x32, expected 134x32");
}

} // namespace
} // namespace quillo::ml
