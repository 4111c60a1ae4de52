#pragma once

#include "ml/Weights/TensorRef.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml {

// Whether a set compiled at reduced precision stores this tensor reduced: the weight matrices
// of the conformer layers' linear and pointwise layers, which hold almost all of the encoder's
// weights and work, and the matrices each decoding step streams through (the prediction
// network's LSTM layers, the joint's decoder projection and output layer), whose reading bounds
// the decoder loop. The front end, norms, biases, embeddings and the joint's encoder projection
// (one product per window) stay as they are.
bool storedReduced(std::string_view tensorName);

// A compiled set stores each layer's query, key and value projections stacked into one [3 d, d]
// matrix (one product): its name, from the query weight's ("...self_attn.linear_q.weight").
std::string stackedProjectionName(std::string_view queryWeightName);

// The name of the per-output-channel scales stored beside an int8 weight.
std::string int8ScalesName(std::string_view weightName);

// Round to nearest even, as oneDNN converts.
std::vector<std::uint16_t> toBFloat16(const TensorRef& tensor);

// Symmetric int8 per output channel (the first axis): row n is stored as round(w / scale[n])
// with scale[n] = max |w[n, :]| / 127 (1 for an all-zero row), so w ≈ q * scale.
struct Int8Weights {
    std::vector<std::int8_t> values;
    std::vector<float> scales;
};
Int8Weights quantisePerOutputChannel(const TensorRef& tensor);

} // namespace quillo::ml
