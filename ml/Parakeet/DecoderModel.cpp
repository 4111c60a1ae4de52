/*
 * Adapts the prediction network to the Model interface. evaluate runs one network step per call.
 * Its state passes through member buffers of layers × hidden floats, plus a hidden-sized output
 * buffer. All of these are sized once at construction and reused by every call.
 */
#include "ml/Parakeet/DecoderModel.hpp"

#include <string>
#include <utility>

namespace quillo::ml {
namespace {

ModelDescription describe(const PredictionNetwork& network) {
    const std::int64_t layers = network.layerCount();
    const std::int64_t hidden = network.hiddenSize();
    return ModelDescription{
        {{"targets", DataType::Int32, {1, 1}},
         {"target_length", DataType::Int32, {1}},
         {"h_in", DataType::Float32, {layers, 1, hidden}},
         {"c_in", DataType::Float32, {layers, 1, hidden}}},
        {{"decoder", DataType::Float32, {1, hidden, 1}},
         {"h_out", DataType::Float32, {layers, 1, hidden}},
         {"c_out", DataType::Float32, {layers, 1, hidden}}},
    };
}

} // namespace

Expected<std::shared_ptr<Model>, MLError>
DecoderModel::create(const WeightSource& weights, const ModelConfiguration& configuration) {
    auto network = PredictionNetwork::create(weights, configuration.effectiveThreads());
    if (!network) {
        return Unexpected{network.error()};
    }
    return std::shared_ptr<Model>(
        std::make_shared<DecoderModel>(std::move(*network), configuration));
}

DecoderModel::DecoderModel(PredictionNetwork network, const ModelConfiguration& configuration)
    : Model(describe(network), configuration), network_(std::move(network)) {
    const auto state = static_cast<std::size_t>(network_.layerCount() * network_.hiddenSize());
    hIn_.resize(state);
    cIn_.resize(state);
    hOut_.resize(state);
    cOut_.resize(state);
    output_.resize(static_cast<std::size_t>(network_.hiddenSize()));
}

Expected<void, MLError> DecoderModel::evaluate(const FeatureProvider& input, Outputs& outputs) {
    // valueAt returns a double, and the negated test also rejects NaN. With 1025 tokens, 1025 is
    // refused with the range 0-1024 in the message.
    const double fed = input.featureValue("targets")->valueAt(0);
    if (!(fed >= 0 && fed < network_.tokenCount())) {
        return Unexpected{MLError{MLError::Kind::invalidInput,
                                  "Token " + std::to_string(static_cast<long long>(fed)) +
                                      " is outside the vocabulary (0-" +
                                      std::to_string(network_.tokenCount() - 1) + ")"}};
    }
    // Both states are copied into private buffers before any output is made. "h_out" and "c_out"
    // may share storage with "h_in" and "c_in", so filling them first would overwrite the state
    // the step reads.
    input.featureValue("h_in")->copyTo(std::span<float>(hIn_));
    input.featureValue("c_in")->copyTo(std::span<float>(cIn_));
    const std::int64_t layers = network_.layerCount();
    const std::int64_t hidden = network_.hiddenSize();
    auto decoder = outputs.make("decoder", {1, hidden, 1});
    auto hOut = outputs.make("h_out", {layers, 1, hidden});
    auto cOut = outputs.make("c_out", {layers, 1, hidden});
    // If any output cannot be made, its error is returned before the network runs.
    for (const auto* made : {&decoder, &hOut, &cOut}) {
        if (!*made) {
            return Unexpected{made->error()};
        }
    }
    // A fractional token that passed the range check is truncated toward zero here.
    network_.step(static_cast<std::int32_t>(fed), hIn_, cIn_, hOut_, cOut_, output_);
    (*decoder)->copyFrom(std::span<const float>(output_));
    (*hOut)->copyFrom(std::span<const float>(hOut_));
    (*cOut)->copyFrom(std::span<const float>(cOut_));
    return {};
}

} // namespace quillo::ml
