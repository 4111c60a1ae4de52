/*
 * Runs the prediction network as a stack of LSTM layers, driven one token at a time. create()
 * checks the header sizes and loads the token embedding and each layer's input and recurrent
 * matrices. It also folds the two bias vectors into one and sizes every workspace, so step() only
 * copies and computes. step() embeds the token and feeds it through each layer in turn, using the
 * previous layer's new hidden state as the next input. It returns the whole h/c state, plus the
 * top layer's hidden state as the output.
 */
#include "ml/Parakeet/PredictionNetwork.hpp"

#include "ml/Weights/WeightTensor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace quillo::ml {
namespace {

// Logistic function mapping any gate pre-activation into (0, 1).
inline float sigmoid(float x) noexcept {
    return 1.0f / (1.0f + std::exp(-x));
}

} // namespace

Expected<PredictionNetwork, MLError> PredictionNetwork::create(const WeightSource& weights,
                                                               int threads) {
    const auto& config = weights.config();
    if (config.predHidden <= 0 || config.predLayers <= 0 || config.vocabularySize <= 0) {
        return Unexpected{
            MLError{MLError::Kind::invalidModel,
                    "The prediction network's sizes in the model header are invalid"}};
    }
    PredictionNetwork net;
    net.team_ = std::make_unique<ThreadTeam>(std::max(threads, 1));
    net.hidden_ = config.predHidden;
    net.layers_ = config.predLayers;
    // One embedding row more than the vocabulary, for the blank id.
    net.tokens_ = config.vocabularySize + 1;
    const std::int64_t hidden = net.hidden_;
    const auto h = static_cast<std::size_t>(hidden);

    auto embedding =
        FloatWeights::load(weights, "decoder.prediction.embed.weight", {net.tokens_, hidden});
    if (!embedding) {
        return Unexpected{embedding.error()};
    }
    net.embedding_ = std::move(*embedding);

    const auto layers = static_cast<std::size_t>(net.layers_);
    // Both biases add to the same gate pre-activations, so they are summed once into one [layer,
    // 4*hidden] array and passed to the input product in step().
    net.biases_.resize(layers * 4 * h);
    const std::string prefix = "decoder.prediction.dec_rnn.lstm.";
    for (std::size_t layer = 0; layer < layers; ++layer) {
        const auto suffix = "_l" + std::to_string(layer);
        auto inputWeights =
            MatrixWeights::load(weights, prefix + "weight_ih" + suffix, {4 * hidden, hidden});
        auto recurrentWeights =
            MatrixWeights::load(weights, prefix + "weight_hh" + suffix, {4 * hidden, hidden});
        auto inputBias = loadFloatTensor(weights, prefix + "bias_ih" + suffix, {4 * hidden});
        auto recurrentBias = loadFloatTensor(weights, prefix + "bias_hh" + suffix, {4 * hidden});
        // All four tensors are loaded before checking, and the input-side error is the one
        // reported when both sides failed.
        if (!inputWeights || !recurrentWeights) {
            return Unexpected{(inputWeights ? recurrentWeights : inputWeights).error()};
        }
        if (!inputBias || !recurrentBias) {
            return Unexpected{(inputBias ? recurrentBias : inputBias).error()};
        }
        net.inputWeights_.push_back(std::move(*inputWeights));
        net.recurrentWeights_.push_back(std::move(*recurrentWeights));
        for (std::size_t row = 0; row < 4 * h; ++row) {
            net.biases_[layer * 4 * h + row] = (*inputBias)[row] + (*recurrentBias)[row];
        }
    }
    net.h_.resize(layers * h);
    net.c_.resize(layers * h);
    net.input_.resize(h);
    net.gates_.resize(4 * h);
    net.recurrent_.resize(4 * h);
    return net;
}

void PredictionNetwork::step(std::int32_t token, std::span<const float> hIn,
                             std::span<const float> cIn, std::span<float> hOut,
                             std::span<float> cOut, std::span<float> output) {
    const auto h = static_cast<std::size_t>(hidden_);
    // Read the whole state first: the caller may pass the same arrays in and out.
    std::copy_n(hIn.begin(), h_.size(), h_.begin());
    std::copy_n(cIn.begin(), c_.size(), c_.begin());
    // token picks its embedding row, so it must lie in 0 .. tokens_ - 1.
    std::copy_n(embedding_.data() + static_cast<std::size_t>(token) * h, h, input_.begin());
    for (std::size_t layer = 0; layer < static_cast<std::size_t>(layers_); ++layer) {
        float* hLayer = h_.data() + layer * h;
        float* cLayer = c_.data() + layer * h;
        // The input product adds the combined bias into gates_; the recurrent product, with no
        // bias, goes to recurrent_ and is added element by element below.
        inputWeights_[layer].multiply(*team_, input_.data(), biases_.data() + layer * 4 * h,
                                      gates_.data());
        recurrentWeights_[layer].multiply(*team_, hLayer, nullptr, recurrent_.data());
        for (std::size_t i = 0; i < 4 * h; ++i) {
            gates_[i] += recurrent_[i];
        }
        // The 4*hidden gate rows split into input, forget, cell and output blocks of hidden each,
        // in that order.
        const float* in = gates_.data();
        const float* forget = in + h;
        const float* cell = forget + h;
        const float* out = cell + h;
        for (std::size_t i = 0; i < h; ++i) {
            // The new cell keeps the forget-gated old cell plus the input-gated tanh candidate,
            // and the hidden state is the output gate times tanh of the new cell.
            const float c = sigmoid(forget[i]) * cLayer[i] + sigmoid(in[i]) * std::tanh(cell[i]);
            cLayer[i] = c;
            hLayer[i] = sigmoid(out[i]) * std::tanh(c);
        }
        std::copy_n(hLayer, h, input_.begin()); // the next layer's input
    }
    std::copy(h_.begin(), h_.end(), hOut.begin());
    std::copy(c_.begin(), c_.end(), cOut.begin());
    // The output is the last layer's hidden state at offset (layers - 1) * hidden: with 2 layers
    // of 640 it starts at 640.
    std::copy_n(h_.begin() + static_cast<std::ptrdiff_t>((layers_ - 1) * h), h, output.begin());
}

} // namespace quillo::ml
