#pragma once

#include "base/Expected.hpp"
#include "ml/Kernels/ThreadTeam.hpp"
#include "ml/MLError.hpp"
#include "ml/Parakeet/MatrixWeights.hpp"
#include "ml/Weights/WeightSource.hpp"
#include "ml/Weights/WeightTensor.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillo::ml {

// The transducer's prediction network: token embedding, then a stack of LSTM layers (gate
// order i, f, g, o). One step feeds one token; its output is the top layer's new hidden state.
// Weights are read in place from a compiled set's weights file (copied from a checkpoint), in
// the precision the set stores them; a layer makes one pass over its input and one over its
// recurrent matrix. A step allocates
// nothing; one at a time.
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
    FloatWeights embedding_;                      // [tokens, hidden]
    std::vector<MatrixWeights> inputWeights_;     // per layer [4 hidden, hidden]
    std::vector<MatrixWeights> recurrentWeights_; // per layer [4 hidden, hidden]
    std::vector<float> biases_; // per layer [4 hidden]: input bias + recurrent bias
    // Workspaces.
    std::vector<float> h_;         // [layers, hidden]
    std::vector<float> c_;         // [layers, hidden]
    std::vector<float> input_;     // [hidden]: the layer's input
    std::vector<float> gates_;     // [4 hidden]
    std::vector<float> recurrent_; // [4 hidden]: the recurrent matrix's part of the gates
};

} // namespace quillo::ml
