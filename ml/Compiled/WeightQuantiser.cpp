/*
 * Decides which named tensors a reduced-precision set stores at reduced precision, and derives the
 * names of stacked projections and int8 scale tensors. It also converts a tensor to bfloat16 bit
 * patterns, or to int8 with one scale per row. Both converters first read the tensor through
 * toFloats, so they take any element type that function reads.
 */
#include "ml/Compiled/WeightQuantiser.hpp"

#include "ml/Weights/NetworkWeights.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace quillo::ml {

// Checks encoder names by their prefix and then their suffix. For example,
// "encoder.layers.3.self_attn.linear_q.weight" matches. An encoder name not in the list returns
// false without reaching the decoder rules below.
bool storedReduced(std::string_view name) {
    static constexpr std::array<std::string_view, 11> layers{
        ".feed_forward1.linear1.weight", ".feed_forward1.linear2.weight",
        ".feed_forward2.linear1.weight", ".feed_forward2.linear2.weight",
        ".self_attn.linear_q.weight",    ".self_attn.linear_k.weight",
        ".self_attn.linear_v.weight",    ".self_attn.linear_out.weight",
        ".self_attn.linear_pos.weight",  ".conv.pointwise_conv1.weight",
        ".conv.pointwise_conv2.weight"};
    if (name.starts_with("encoder.layers.")) {
        return std::ranges::any_of(layers,
                                   [&](std::string_view end) { return name.ends_with(end); });
    }
    // The matrices every decoding step streams through once: the LSTM layers, the joint's
    // decoder projection and its output layer (after ReLU, or ReLU and dropout).
    constexpr std::string_view lstm = "decoder.prediction.dec_rnn.lstm.weight_";
    // After the LSTM prefix, the name must continue with "ih_l" or "hh_l", so
    // "...lstm.weight_ih_l0" qualifies. The joint names must match exactly.
    return (name.starts_with(lstm) && (name.substr(lstm.size()).starts_with("ih_l") ||
                                       name.substr(lstm.size()).starts_with("hh_l"))) ||
           name == "joint.pred.weight" || name == "joint.joint_net.1.weight" ||
           name == "joint.joint_net.2.weight";
}

// Removes only as many characters as "linear_q.weight" has and appends "linear_qkv.weight". For
// example, "encoder.layers.0.self_attn.linear_q.weight" becomes
// "encoder.layers.0.self_attn.linear_qkv.weight". The ending itself is not checked.
std::string stackedProjectionName(std::string_view queryWeightName) {
    constexpr std::string_view query = "linear_q.weight";
    auto name = std::string(queryWeightName.substr(0, queryWeightName.size() - query.size()));
    return name + "linear_qkv.weight";
}

std::string int8ScalesName(std::string_view weightName) {
    return std::string(weightName) + "_scale";
}

// Adding 0x7fff plus the lowest kept bit, then dropping the low half, rounds to nearest with ties
// to even. 0x3F808000 becomes 0x3F80, while 0x3F818000 carries to 0x3F82. A NaN keeps its upper
// half with the quiet bit 0x40 set, so it stays a NaN instead of rounding toward infinity.
std::vector<std::uint16_t> toBFloat16(const TensorRef& tensor) {
    const auto values = toFloats(tensor);
    std::vector<std::uint16_t> result(values.size());
    std::ranges::transform(values, result.begin(), [](float value) {
        auto bits = std::bit_cast<std::uint32_t>(value);
        if (std::isnan(value)) {
            return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
        }
        bits += 0x7fffu + ((bits >> 16) & 1u);
        return static_cast<std::uint16_t>(bits >> 16);
    });
    return result;
}

// Row n holds the values n·columns through (n+1)·columns − 1, with rows taken from the first axis
// and columns from the remaining elements. Example: a row whose largest magnitude is 2.54 gets
// scale 0.02, so −1.0 is stored as −50.
Int8Weights quantisePerOutputChannel(const TensorRef& tensor) {
    const auto values = toFloats(tensor);
    const auto rows = static_cast<std::size_t>(tensor.shape.front());
    const auto columns = rows == 0 ? 0 : values.size() / rows;
    Int8Weights result{std::vector<std::int8_t>(values.size()), std::vector<float>(rows)};
    for (std::size_t n = 0; n < rows; ++n) {
        const auto row = std::span(values).subspan(n * columns, columns);
        float largest = 0.0f;
        for (float v : row) {
            largest = std::max(largest, std::abs(v));
        }
        // An all-zero row, or a row holding an infinity (largest is not finite), gets scale 1. In
        // the infinite case the finite values simply round and clamp to ±127.
        const float scale = largest > 0.0f && std::isfinite(largest) ? largest / 127.0f : 1.0f;
        result.scales[n] = scale;
        for (std::size_t k = 0; k < columns; ++k) {
            // nearbyint follows the current rounding mode, which defaults to nearest with ties to
            // even. A NaN input gives a NaN quotient, which is stored as 0 instead of being cast.
            const float q = std::nearbyint(row[k] / scale);
            result.values[n * columns + k] =
                std::isnan(q) ? std::int8_t{0}
                              : static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
        }
    }
    return result;
}

} // namespace quillo::ml
