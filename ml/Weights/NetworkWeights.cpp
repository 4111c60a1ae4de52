/*
 * Looks up a network's weight tensors by name and checks their shape, type and size, throwing
 * WeightError on a mismatch. last_ remembers the last tensor handed out. Each new lookup first
 * releases it through the source, so a network that copies each tensor before asking for the next
 * keeps one tensor resident. keepLastMapped passes it to source_.prefault instead. linear and
 * packedLinear pair int8 weights with per-row scales, and toFloats widens stored float data.
 */
#include "ml/Weights/NetworkWeights.hpp"

#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Weights/WeightError.hpp"

#include <bit>
#include <cstring>
#include <sstream>

namespace quillo::ml {
namespace {

// Formats a shape as "[640, 640]"; an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text << (i ? ", " : "") << shape[i];
    }
    text << ']';
    return text.str();
}

// Integer types fail here, both in optional and in toFloats.
bool isFloating(DataType type) {
    return type == DataType::Float32 || type == DataType::Float16 || type == DataType::BFloat16;
}

// Widens a half to a float bit by bit. A normal half has its exponent rebiased from 15 to 127
// (adding 112) and its 10-bit mantissa moved to the top of 23 bits.
float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = (half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits = 0;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: normalise the mantissa.
        exponent = 113;
        // A subnormal is shifted until the implicit bit 0x400 appears, lowering the exponent each
        // step. For half 0x0001 there are ten shifts, giving exponent 103 and mantissa 0, which is
        // 2^-24.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    } else {
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

} // namespace

void NetworkWeights::releaseLast() const noexcept {
    if (last_) {
        source_.releaseTensor(*last_);
        last_.reset();
    }
}

void NetworkWeights::keepLastMapped() const noexcept {
    if (last_) {
        source_.prefault(*last_);
        last_.reset();
    }
}

std::optional<TensorRef> NetworkWeights::optional(const std::string& name,
                                                  const std::vector<std::int64_t>& shape) const {
    // The previous tensor is released before the lookup, even if this one is missing or throws, so
    // a failed lookup leaves last_ empty.
    releaseLast();
    auto tensor = source_.find(name);
    if (!tensor) {
        return std::nullopt;
    }
    // Shapes are compared whole: same rank and same extents.
    if (tensor->shape != shape) {
        throw WeightError("tensor \"" + name + "\" has shape " + shapeText(tensor->shape) +
                          ", expected " + shapeText(shape));
    }
    if (!isFloating(tensor->type)) {
        throw WeightError("tensor \"" + name + "\" is stored as " +
                          std::string(dataTypeName(tensor->type)) +
                          ", expected a floating-point type");
    }
    // For example, [640, 640] in bfloat16 must hold 409600 * 2 = 819200 bytes.
    const auto expectedBytes =
        static_cast<std::size_t>(tensor->elementCount()) * elementSize(tensor->type);
    if (tensor->bytes.size() != expectedBytes) {
        throw WeightError("tensor \"" + name + "\" holds " + std::to_string(tensor->bytes.size()) +
                          " bytes, expected " + std::to_string(expectedBytes));
    }
    // Only a tensor that passed every check is remembered for release on the next call.
    last_ = tensor;
    return tensor;
}

TensorRef NetworkWeights::require(const std::string& name,
                                  const std::vector<std::int64_t>& shape) const {
    auto tensor = optional(name, shape);
    if (!tensor) {
        throw WeightError("missing tensor \"" + name + "\"");
    }
    return *tensor;
}

LinearWeights NetworkWeights::linear(const std::string& name,
                                     const std::vector<std::int64_t>& shape) const {
    // A packed layout takes precedence over the plain stored forms.
    if (const auto* packed = source_.packedLayout(name)) {
        return packedLinear(name, shape, *packed);
    }
    auto stored = source_.find(name);
    // A missing or non-int8 tensor goes through require, which reports it as missing or checks it
    // as a float tensor.
    if (!stored || stored->type != DataType::Int8) {
        return {require(name, shape), std::nullopt};
    }
    // The scales first, so that the weight is the tensor last asked for (see releaseLast).
    auto scales = require(int8ScalesName(name), {shape.front()});
    // This releases the scales that require just recorded. Their pages can still be read again
    // when touched, and last_ is freed to hold the weight.
    releaseLast();
    if (stored->shape != shape) {
        throw WeightError("tensor \"" + name + "\" has shape " + shapeText(stored->shape) +
                          ", expected " + shapeText(shape));
    }
    // Int8 is one byte per element, so the byte count must equal the element count.
    if (stored->bytes.size() != static_cast<std::size_t>(stored->elementCount())) {
        throw WeightError("tensor \"" + name + "\" holds " + std::to_string(stored->bytes.size()) +
                          " bytes, expected " + std::to_string(stored->elementCount()));
    }
    last_ = stored;
    return {*stored, scales};
}

LinearWeights NetworkWeights::packedLinear(const std::string& name,
                                           const std::vector<std::int64_t>& shape,
                                           const PackedLayout& packed) const {
    std::optional<TensorRef> scales;
    auto stored = source_.find(name);
    // Only int8 weights carry per-row scales; other packed types return none.
    if (stored->type == DataType::Int8) {
        scales = require(int8ScalesName(name), {shape.front()});
    }
    releaseLast();
    if (stored->shape != shape) {
        throw WeightError("tensor \"" + name + "\" has shape " + shapeText(stored->shape) +
                          ", expected " + shapeText(shape));
    }
    // The header has checked that the layout covers exactly the tensor's bytes.
    last_ = stored;
    // The address of packed is kept in the result, so the layout must outlive it.
    return {*stored, scales, &packed, source_.storage()};
}

std::vector<float> NetworkWeights::floats(const std::string& name,
                                          const std::vector<std::int64_t>& shape) const {
    // The tensor stays in last_ after this copy, so the next lookup drops its pages.
    return toFloats(require(name, shape));
}

// Trusts the tensor's byte count. Tensors from require have had it checked against elementCount
// times the element size.
std::vector<float> toFloats(const TensorRef& tensor) {
    const auto count = static_cast<std::size_t>(tensor.elementCount());
    std::vector<float> values(count);
    const std::byte* data = tensor.bytes.data();
    switch (tensor.type) {
    case DataType::Float32:
        std::memcpy(values.data(), data, count * sizeof(float));
        break;
    case DataType::BFloat16:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t raw = 0;
            std::memcpy(&raw, data + 2 * i, 2);
            // A bfloat16 is the top 16 bits of a float32, so shifting it up widens it exactly.
            values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(raw) << 16);
        }
        break;
    case DataType::Float16:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t raw = 0;
            std::memcpy(&raw, data + 2 * i, 2);
            values[i] = halfToFloat(raw);
        }
        break;
    // Integer tensors cannot be widened and are reported by name.
    default:
        throw WeightError("tensor \"" + tensor.name + "\" is stored as " +
                          std::string(dataTypeName(tensor.type)) +
                          ", expected a floating-point type");
    }
    return values;
}

} // namespace quillo::ml
