#pragma once

#include "base/Expected.hpp"
#include "ml/Kernels/ThreadTeam.hpp"
#include "ml/MLError.hpp"
#include "ml/WeightSource.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillo::ml {

// The transducer's prediction network: token embedding, then a stack of LSTM layers (gate
// order i, f, g, o). One step feeds one token; its output is the top layer's new hidden state.
// Weights are copied at construction with each layer's input and recurrent matrices side by
// side, so a layer costs one pass over its weights. A step allocates nothing; one at a time.
class PredictionNetwork {
public:
    // `threads` CPU threads share each step's layers (1: the calling thread alone).
    static Expected<PredictionNetwork, MLError> create(const WeightSource& weights,
                                                       int threads = 1);

    std::int32_t hiddenSize() const noexcept { return hidden_; }
    std::int32_t layerCount() const noexcept { return layers_; }
    // Rows of the embedding: every real token plus the blank (the last id).
    std::int32_t tokenCount() const noexcept { return tokens_; }

    // Feeds `token` (0 <= token < tokenCount()) with the state hIn/cIn ([layers, hidden] each)
    // and writes the new state and the output ([hidden]). Outputs may alias the inputs.
    void step(std::int32_t token, std::span<const float> hIn, std::span<const float> cIn,
              std::span<float> hOut, std::span<float> cOut, std::span<float> output);

private:
    PredictionNetwork() = default;

    std::unique_ptr<ThreadTeam> team_;
    std::int32_t hidden_ = 0;
    std::int32_t layers_ = 0;
    std::int32_t tokens_ = 0;
    std::vector<float> embedding_; // [tokens, hidden]
    std::vector<float> weights_;   // per layer [4 hidden, 2 hidden]: input | recurrent
    std::vector<float> biases_;    // per layer [4 hidden]: input bias + recurrent bias
    // Workspaces.
    std::vector<float> h_;      // [layers, hidden]
    std::vector<float> c_;      // [layers, hidden]
    std::vector<float> joined_; // [2 hidden]: layer input, then its previous hidden state
    std::vector<float> gates_;  // [4 hidden]
};

} // namespace quillo::ml
