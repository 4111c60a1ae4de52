/*
 * Loads a weight matrix for matrix-vector products and runs those products in its stored
 * precision. load validates the tensor's name, shape, type and byte count. It widens fp16 to fp32,
 * points into the source's storage when that exists and is aligned, and otherwise copies. For int8
 * it also loads the row scales and precomputes per-row sums. multiply dispatches on the final type
 * to the bf16, int8 or fp32 kernel, using quantisedX_ as int8 scratch.
 */
#include "ml/Parakeet/MatrixWeights.hpp"

#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Kernels/MatrixVector.hpp"
#include "ml/Kernels/Quantise.hpp"
#include "ml/Weights/NetworkWeights.hpp"
#include "ml/Weights/Shape.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace quillo::ml {
namespace {

// Every load failure is reported as invalidModel, with the weight's name in the message.
MLError weightError(std::string_view name, const std::string& what) {
    return MLError{MLError::Kind::invalidModel, "Weight '" + std::string(name) + "' " + what};
}

// The per-row scales of an int8 matrix: present, float32, one per row, finite and positive.
Expected<std::vector<float>, MLError> rowScales(const WeightSource& source, std::string_view name,
                                                std::size_t rows) {
    // The scales tensor's name is derived from the matrix's name by int8ScalesName.
    const auto scalesName = int8ScalesName(name);
    const auto scales = source.find(scalesName);
    // Type, rank, length and byte count must all match, one float per row.
    if (!scales || scales->type != DataType::Float32 || scales->shape.size() != 1 ||
        scales->shape.front() != static_cast<std::int64_t>(rows) ||
        scales->bytes.size() != rows * sizeof(float)) {
        return Unexpected{weightError(name, "is int8 without its " + std::to_string(rows) +
                                                " float32 row scales '" + scalesName + "'")};
    }
    std::vector<float> values(rows);
    // Copying into a vector gives aligned floats even when the stored bytes are not aligned.
    std::memcpy(values.data(), scales->bytes.data(), scales->bytes.size());
    for (const float scale : values) {
        // Zero, negative, infinite and NaN scales are all rejected.
        if (!std::isfinite(scale) || scale <= 0.0f) {
            return Unexpected{weightError(name, "has a row scale that is not a positive number")};
        }
    }
    return values;
}

} // namespace

Expected<MatrixWeights, MLError> MatrixWeights::load(const WeightSource& source,
                                                     std::string_view name,
                                                     std::vector<std::int64_t> shape) {
    auto tensor = source.find(name);
    if (!tensor) {
        return Unexpected{weightError(name, "is missing")};
    }
    // Both ranges must have the same length and the same values; an empty expected shape is also
    // rejected.
    if (!std::equal(shape.begin(), shape.end(), tensor->shape.begin(), tensor->shape.end()) ||
        shape.empty()) {
        return Unexpected{weightError(name, "has shape " + formatShape(tensor->shape) +
                                                ", expected " + formatShape(shape))};
    }
    const bool known = tensor->type == DataType::Float32 || tensor->type == DataType::Float16 ||
                       tensor->type == DataType::BFloat16 || tensor->type == DataType::Int8;
    const auto count = static_cast<std::size_t>(tensor->elementCount());
    if (!known) {
        return Unexpected{weightError(name, "holds " + std::string(dataTypeName(tensor->type)) +
                                                ", expected float32, bfloat16 or int8")};
    }
    // A tensor that the source reports as having a packed layout is refused here along with one
    // whose byte count is wrong.
    if (tensor->bytes.size() != count * elementSize(tensor->type) ||
        source.packedLayout(name) != nullptr) {
        return Unexpected{weightError(name, "has " + std::to_string(tensor->bytes.size()) +
                                                " bytes, expected " +
                                                std::to_string(count * elementSize(tensor->type)))};
    }
    MatrixWeights weights;
    weights.rows_ = static_cast<std::size_t>(shape.front());
    // The trailing axes fold into the columns: a shape of [640, 2, 320] gives 640 rows and 640
    // columns.
    weights.cols_ = weights.rows_ == 0 ? 0 : count / weights.rows_;
    weights.type_ = tensor->type;
    // fp16 is widened once into copy_ and treated as Float32 from then on, with no storage kept.
    if (tensor->type == DataType::Float16) {
        const auto widened = toFloats(*tensor);
        weights.copy_.resize(widened.size() * sizeof(float));
        std::memcpy(weights.copy_.data(), widened.data(), weights.copy_.size());
        weights.data_ = weights.copy_.data();
        weights.type_ = DataType::Float32;
        return weights;
    }
    // Holding the storage keeps the mapped file alive for as long as data_ points into it.
    weights.storage_ = source.storage();
    const auto alignment = elementSize(tensor->type);
    // Alignment is checked against the element size (4 for fp32, 2 for bf16, 1 for int8) before
    // the data is read in place.
    if (weights.storage_ != nullptr &&
        reinterpret_cast<std::uintptr_t>(tensor->bytes.data()) % alignment == 0) {
        weights.data_ = tensor->bytes.data();
    } else {
        // Without storage, or at a misaligned address, the bytes are copied and the storage is
        // released.
        weights.storage_.reset();
        weights.copy_.assign(tensor->bytes.begin(), tensor->bytes.end());
        weights.data_ = weights.copy_.data();
    }
    if (tensor->type == DataType::Int8) {
        // Row scales are validated only after data_ is set, so a scale error still fails the whole
        // load.
        auto scales = rowScales(source, name, weights.rows_);
        if (!scales) {
            return Unexpected{scales.error()};
        }
        weights.rowScales_ = std::move(*scales);
        const auto* values = reinterpret_cast<const std::int8_t*>(weights.data_);
        // quantisedX_ is sized once here so that multiply allocates nothing.
        weights.rowSums_.resize(weights.rows_);
        weights.quantisedX_.resize(weights.cols_);
        for (std::size_t r = 0; r < weights.rows_; ++r) {
            std::int32_t sum = 0;
            // Example: the row {1, -2, 5} gives a sum of 4; the sums and the scales go to the int8
            // kernel together.
            for (std::size_t c = 0; c < weights.cols_; ++c) {
                sum += values[r * weights.cols_ + c];
            }
            weights.rowSums_[r] = sum;
        }
    }
    return weights;
}

void MatrixWeights::multiply(ThreadTeam& team, const float* x, const float* bias, float* y) {
    switch (type_) {
    case DataType::BFloat16:
        matrixVectorBf16(team, reinterpret_cast<const std::uint16_t*>(data_), rows_, cols_, x, bias,
                         y);
        return;
    case DataType::Int8: {
        // One scale for the whole vector; quantiseInt8 takes its reciprocal, and the kernel
        // receives that scale back to rescale its results.
        const float scale = int8Scale(x, cols_);
        quantiseInt8(x, cols_, 1.0f / scale, quantisedX_.data());
        const Int8Matrix matrix{reinterpret_cast<const std::int8_t*>(data_), rowScales_.data(),
                                rowSums_.data(), rows_, cols_};
        matrixVectorInt8(team, matrix, quantisedX_.data(), scale, bias, y);
        return;
    }
    // Float32 lands here, including matrices that were fp16 before loading.
    default:
        matrixVector(team, reinterpret_cast<const float*>(data_), rows_, cols_, x, bias, y);
    }
}

} // namespace quillo::ml
