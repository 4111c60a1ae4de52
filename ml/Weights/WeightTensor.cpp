/*
 * Checks float32 weight tensors from a WeightSource and hands out their values, reporting failures
 * as MLError values rather than exceptions. checkedFloatTensor is the single gate every entry
 * point passes through: it checks that the tensor is present, its type, its exact shape and its
 * byte count. readFloatTensor copies into a caller's buffer, and loadFloatTensor sizes a new
 * vector from the shape and then calls readFloatTensor. FloatWeights::load either views the
 * source's storage in place or keeps a private copy.
 */
#include "ml/Weights/WeightTensor.hpp"

#include "ml/Weights/Shape.hpp"

#include <cstring>
#include <string>

namespace quillo::ml {
namespace {

// An empty shape is a scalar, so messages say "scalar" instead of an empty string.
std::string shapeText(std::span<const std::int64_t> shape) {
    return shape.empty() ? std::string("scalar") : formatShape(shape);
}

// Every failure is an invalidModel error whose text begins with the quoted tensor name, e.g.
// "Weight 'x' is missing".
MLError weightError(std::string_view name, const std::string& what) {
    return MLError{MLError::Kind::invalidModel, "Weight '" + std::string(name) + "' " + what};
}

// The float32 tensor `name` after checking that it is there, holds float32 and has exactly
// `shape` (and the bytes that shape takes).
Expected<TensorRef, MLError> checkedFloatTensor(const WeightSource& source, std::string_view name,
                                                std::span<const std::int64_t> shape) {
    auto tensor = source.find(name);
    if (!tensor) {
        return Unexpected{weightError(name, "is missing")};
    }
    if (tensor->type != DataType::Float32) {
        return Unexpected{weightError(name, "holds " + std::string(dataTypeName(tensor->type)) +
                                                ", expected float32")};
    }
    // The four-iterator std::equal also compares lengths, so {1024} against a stored {1, 1024}
    // fails even though the element counts agree.
    if (!std::equal(shape.begin(), shape.end(), tensor->shape.begin(), tensor->shape.end())) {
        return Unexpected{weightError(name, "has shape " + shapeText(tensor->shape) +
                                                ", expected " + shapeText(shape))};
    }
    // The product of the extents is 1 for an empty shape, so a scalar takes 4 bytes.
    std::int64_t count = 1;
    for (auto extent : shape) {
        count *= extent;
    }
    const auto bytes = static_cast<std::size_t>(count) * sizeof(float);
    // A tensor the source keeps in a kernel's packed layout is refused here too, under the
    // byte-count message, even when its size matches.
    if (tensor->bytes.size() != bytes || source.packedLayout(name) != nullptr) {
        return Unexpected{weightError(name, "has " + std::to_string(tensor->bytes.size()) +
                                                " bytes, expected " + std::to_string(bytes))};
    }
    return *tensor;
}

} // namespace

Expected<void, MLError> readFloatTensor(const WeightSource& source, std::string_view name,
                                        std::span<const std::int64_t> shape, std::span<float> out) {
    auto tensor = checkedFloatTensor(source, name, shape);
    if (!tensor) {
        return Unexpected{tensor.error()};
    }
    // The shape check does not look at the caller's span, so `out` must hold exactly the shape's
    // element count: shape {2, 3} needs 6 floats, 24 bytes.
    if (tensor->bytes.size() != out.size_bytes()) {
        return Unexpected{weightError(name, "has " + std::to_string(tensor->bytes.size()) +
                                                " bytes, expected " +
                                                std::to_string(out.size_bytes()))};
    }
    std::memcpy(out.data(), tensor->bytes.data(), out.size_bytes());
    return {};
}

Expected<FloatWeights, MLError> FloatWeights::load(const WeightSource& source,
                                                   std::string_view name,
                                                   std::vector<std::int64_t> shape) {
    auto tensor = checkedFloatTensor(source, name, shape);
    if (!tensor) {
        return Unexpected{tensor.error()};
    }
    FloatWeights weights;
    weights.storage_ = source.storage();
    // Viewing in place needs both a storage owner to keep the bytes alive and float alignment;
    // without either, the values are copied.
    if (weights.storage_ != nullptr &&
        reinterpret_cast<std::uintptr_t>(tensor->bytes.data()) % alignof(float) == 0) {
        weights.view_ = {reinterpret_cast<const float*>(tensor->bytes.data()),
                         tensor->bytes.size() / sizeof(float)};
        return weights;
    }
    // On the copy path the storage is dropped, so the copy does not also keep the source's mapping
    // alive.
    weights.storage_.reset();
    weights.copy_.resize(tensor->bytes.size() / sizeof(float));
    std::memcpy(weights.copy_.data(), tensor->bytes.data(), tensor->bytes.size());
    weights.view_ = weights.copy_;
    return weights;
}

Expected<std::vector<float>, MLError> loadFloatTensor(const WeightSource& source,
                                                      std::string_view name,
                                                      std::vector<std::int64_t> shape) {
    // The vector is sized from `shape` itself, so readFloatTensor's size check always agrees once
    // the shape check passes.
    std::int64_t count = 1;
    for (auto extent : shape) {
        count *= extent;
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (auto read = readFloatTensor(source, name, shape, values); !read) {
        return Unexpected{read.error()};
    }
    return values;
}

} // namespace quillo::ml
