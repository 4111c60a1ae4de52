#pragma once

#include "base/Expected.hpp"
#include "ml/Kernels/ThreadTeam.hpp"
#include "ml/MLError.hpp"
#include "ml/Weights/DataType.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quillo::ml {

// A [rows, cols] weight matrix that one vector at a time is multiplied by (the prediction
// network's LSTM layers, the joint's decoder projection and output layer), in the precision its
// model set stores it: fp32, bf16, or int8 with one scale per row beside it (the set's
// "<name>_scale"); an fp16 matrix is widened to fp32 once. Read in place from the source's
// storage when it keeps one (a memory-mapped weights file), else copied. Every CPU runs every
// precision: the kernels pick the instructions this one has. Move-only; one product at a time.
class MatrixWeights {
public:
    // `shape` as the set stores the tensor: [rows, ...], the rest flattened into the columns.
    static Expected<MatrixWeights, MLError> load(const WeightSource& source, std::string_view name,
                                                 std::vector<std::int64_t> shape);

    MatrixWeights() = default;
    MatrixWeights(MatrixWeights&&) noexcept = default;
    MatrixWeights& operator=(MatrixWeights&&) noexcept = default;
    MatrixWeights(const MatrixWeights&) = delete;
    MatrixWeights& operator=(const MatrixWeights&) = delete;

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    // Float32, BFloat16 or Int8: what the products read.
    DataType type() const noexcept { return type_; }

    // y[rows] = W x[cols] (+ bias[rows], which may be null), the rows shared out across the
    // team. An int8 matrix quantises x first, with one scale for the vector (max |x| / 127).
    void multiply(ThreadTeam& team, const float* x, const float* bias, float* y);

private:
    std::vector<std::byte> copy_;
    std::shared_ptr<const void> storage_;
    const std::byte* data_ = nullptr; // into copy_ or the storage; a moved vector keeps its buffer
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    DataType type_ = DataType::Float32;
    std::vector<float> rowScales_;        // int8
    std::vector<std::int32_t> rowSums_;   // int8
    std::vector<std::int8_t> quantisedX_; // int8: the vector of the current product
};

} // namespace quillo::ml
