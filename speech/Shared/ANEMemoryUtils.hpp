#pragma once

#include "ml/DataType.hpp"
#include "base/Expected.hpp"
#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillo::speech {

// How model arrays are laid out: memory aligned to 64 bytes and the innermost dimension's row
// pitch padded to a multiple of 16 elements, the layout vector units read without copying.
struct ANEMemoryUtils {
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    enum class ANEMemoryError { allocationFailed, invalidShape, unsupportedDataType };

    // Why an aligned allocation failed: one of ours, or the array runtime refusing the memory.
    struct AllocationFailure {
        std::variant<ANEMemoryError, ml::MLError> cause;
        std::string description() const;
    };

    // 2 bytes for Float16, 8 for Double, 4 for every other type.
    static std::size_t getElementSize(ml::DataType type) noexcept;

    // Innermost stride 1; the next dimension steps over the innermost extent rounded up to 16;
    // outer strides multiply out from there. Empty for an empty shape.
    static std::vector<std::int64_t> calculateOptimalStrides(std::span<const std::int64_t> shape);

    // An array over freshly allocated 64-byte-aligned memory laid out by
    // calculateOptimalStrides, freed with the array. Zero-filled only when asked.
    static Expected<ml::MultiArrayRef, AllocationFailure>
    createAlignedArray(std::span<const std::int64_t> shape, ml::DataType type, bool zeroClear);
};

std::string description(ANEMemoryUtils::ANEMemoryError error);

} // namespace quillo::speech
