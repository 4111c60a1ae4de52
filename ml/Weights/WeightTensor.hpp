#pragma once

#include "base/Expected.hpp"
#include "ml/MLError.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quillo::ml {

// Copies the float32 tensor `name` from a weight source into `out`, after checking that it is
// there, holds float32 and has exactly `shape`; a clear error names the tensor otherwise.
Expected<void, MLError> readFloatTensor(const WeightSource& source, std::string_view name,
                                        std::span<const std::int64_t> shape, std::span<float> out);

// The same into a new vector.
Expected<std::vector<float>, MLError>
loadFloatTensor(const WeightSource& source, std::string_view name, std::vector<std::int64_t> shape);

// A float32 tensor's values, read in place from the source's storage when it keeps one (a
// memory-mapped weights file), else copied. Checked as readFloatTensor checks. Move-only.
class FloatWeights {
public:
    static Expected<FloatWeights, MLError> load(const WeightSource& source, std::string_view name,
                                                std::vector<std::int64_t> shape);

    FloatWeights() = default;
    FloatWeights(FloatWeights&&) noexcept = default;
    FloatWeights& operator=(FloatWeights&&) noexcept = default;
    FloatWeights(const FloatWeights&) = delete;
    FloatWeights& operator=(const FloatWeights&) = delete;

    const float* data() const noexcept { return view_.data(); }
    std::span<const float> values() const noexcept { return view_; }

private:
    std::vector<float> copy_;
    std::shared_ptr<const void> storage_;
    std::span<const float> view_; // into copy_ or the storage; a moved vector keeps its buffer
};

} // namespace quillo::ml
