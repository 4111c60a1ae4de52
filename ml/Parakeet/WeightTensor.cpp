/*
 * Reads float32 tensors from a WeightSource into caller memory. The checks run in order (presence,
 * element type, exact shape, byte size), and the first mismatch becomes an invalidModel error
 * naming the tensor. loadFloatTensor sizes a vector from the shape and delegates to
 * readFloatTensor.
 */
#include "ml/Parakeet/WeightTensor.hpp"

#include "ml/MultiArray.hpp"

#include <cstring>
#include <string>

namespace quillo::ml {
namespace {

std::string shapeText(std::span<const std::int64_t> shape) {
    // An empty shape prints as "scalar" rather than as an empty list.
    return shape.empty() ? std::string("scalar") : formatShape(shape);
}

MLError weightError(std::string_view name, const std::string& what) {
    return MLError{MLError::Kind::invalidModel, "Weight '" + std::string(name) + "' " + what};
}

} // namespace

Expected<void, MLError> readFloatTensor(const WeightSource& source, std::string_view name,
                                        std::span<const std::int64_t> shape, std::span<float> out) {
    auto tensor = source.find(name);
    if (!tensor) {
        return Unexpected{weightError(name, "is missing")};
    }
    if (tensor->type != DataType::Float32) {
        return Unexpected{weightError(name, "holds " + std::string(dataTypeName(tensor->type)) +
                                                ", expected float32")};
    }
    // The four-iterator std::equal also compares lengths, so [4, 5] and [4, 5, 1] differ.
    if (!std::equal(shape.begin(), shape.end(), tensor->shape.begin(), tensor->shape.end())) {
        return Unexpected{weightError(name, "has shape " + shapeText(tensor->shape) +
                                                ", expected " + shapeText(shape))};
    }
    // out must match both the element count and the raw byte length. For example, shape [2, 3]
    // needs 6 floats and a 24-byte tensor.
    const auto bytes = out.size() * sizeof(float);
    if (static_cast<std::int64_t>(out.size()) != tensor->elementCount() ||
        tensor->bytes.size() != bytes) {
        return Unexpected{weightError(name, "has " + std::to_string(tensor->bytes.size()) +
                                                " bytes, expected " + std::to_string(bytes))};
    }
    std::memcpy(out.data(), tensor->bytes.data(), bytes);
    return {};
}

Expected<std::vector<float>, MLError> loadFloatTensor(const WeightSource& source,
                                                      std::string_view name,
                                                      std::vector<std::int64_t> shape) {
    // The product of the extents; an empty shape gives 1, one element for a scalar.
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
