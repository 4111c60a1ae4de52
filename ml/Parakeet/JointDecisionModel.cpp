/*
 * Exposes the joint network's greedy decision as a Model with three named scalar outputs. create
 * builds the network with the configuration's effective thread count, and the constructor sizes
 * one staging vector per input from the network's widths. evaluate copies both step inputs into
 * those vectors, makes the three outputs, runs one decision and writes its token, probability and
 * duration index at element 0.
 */
#include "ml/Parakeet/JointDecisionModel.hpp"

#include <utility>

namespace quillo::ml {
namespace {

// The input widths come from the loaded network, so the description always matches the weights.
ModelDescription describe(const JointNetwork& network) {
    return ModelDescription{
        {{"encoder_step", DataType::Float32, {1, network.encoderSize(), 1}},
         {"decoder_step", DataType::Float32, {1, network.decoderSize(), 1}}},
        {{"token_id", DataType::Int32, {1, 1, 1}},
         {"token_prob", DataType::Float32, {1, 1, 1}},
         {"duration", DataType::Int32, {1, 1, 1}}},
    };
}

} // namespace

Expected<std::shared_ptr<Model>, MLError>
JointDecisionModel::create(const WeightSource& weights, const ModelConfiguration& configuration) {
    // Errors from JointNetwork::create, such as a missing weight, pass through unchanged.
    auto network = JointNetwork::create(weights, configuration.effectiveThreads());
    if (!network) {
        return Unexpected{network.error()};
    }
    return std::shared_ptr<Model>(
        std::make_shared<JointDecisionModel>(std::move(*network), configuration));
}

// describe reads network before it is moved; the staging vectors read network_, which is declared
// before them and so is already initialized.
JointDecisionModel::JointDecisionModel(JointNetwork network,
                                       const ModelConfiguration& configuration)
    : Model(describe(network), configuration), network_(std::move(network)),
      encoderStep_(static_cast<std::size_t>(network_.encoderSize())),
      decoderStep_(static_cast<std::size_t>(network_.decoderSize())) {}

Expected<void, MLError> JointDecisionModel::evaluate(const FeatureProvider& input,
                                                     Outputs& outputs) {
    // Copying into member vectors gives decide contiguous floats of exactly the network's widths,
    // and the buffers are reused between calls.
    input.featureValue("encoder_step")->copyTo(std::span<float>(encoderStep_));
    input.featureValue("decoder_step")->copyTo(std::span<float>(decoderStep_));
    auto token = outputs.make("token_id", {1, 1, 1});
    auto probability = outputs.make("token_prob", {1, 1, 1});
    auto duration = outputs.make("duration", {1, 1, 1});
    // All three outputs are made before any is checked; the first failure is returned and nothing
    // is written.
    for (const auto* made : {&token, &probability, &duration}) {
        if (!*made) {
            return Unexpected{made->error()};
        }
    }
    // decide reuses cached projections when the frame or the decoder output is unchanged since the
    // last call.
    const auto decision = network_.decide(encoderStep_, decoderStep_);
    (*token)->setValue(0, decision.token);
    (*probability)->setValue(0, decision.probability);
    (*duration)->setValue(0, decision.durationIndex);
    return {};
}

} // namespace quillo::ml
