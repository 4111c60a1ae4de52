#pragma once

#include "base/Expected.hpp"
#include "ml/MLError.hpp"
#include "ml/WeightSource.hpp"

#include <cstdint>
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

} // namespace quillo::ml
