/*
 * Allocates model-runtime arrays in 64-byte-aligned memory whose innermost rows are padded to a
 * multiple of aneTileSize elements, and describes failures as text. createAlignedArray checks the
 * data type, then computes the padded element count and byte size with overflow checks. It then
 * allocates, zeroes the memory if asked, and wraps it with strides from calculateOptimalStrides
 * and a deleter that frees it. An AllocationFailure holds either this module's own error or the
 * runtime's MLError.
 */
#include "speech/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace quillo::speech {
using ANEMemoryError = ANEMemoryUtils::ANEMemoryError;

std::string description(ANEMemoryError error) {
    switch (error) {
    case ANEMemoryError::allocationFailed:
        return "Failed to allocate aligned memory";
    case ANEMemoryError::invalidShape:
        return "Invalid array shape";
    case ANEMemoryError::unsupportedDataType:
        return "Unsupported data type";
    }
    // Reached only for a value outside the enumerators.
    return "Unknown memory error";
}

std::string ANEMemoryUtils::AllocationFailure::description() const {
    if (const auto* own = std::get_if<ANEMemoryError>(&cause)) {
        return speech::description(*own);
    }
    return std::get<ml::MLError>(cause).description;
}

std::size_t ANEMemoryUtils::getElementSize(ml::DataType type) noexcept {
    switch (type) {
    case ml::DataType::Float16:
        return 2;
    case ml::DataType::Double:
        return 8;
    default:
        return 4;
    }
}

std::vector<std::int64_t>
ANEMemoryUtils::calculateOptimalStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.size() < 2) {
        return strides;
    }
    const auto last = shape.size() - 1;
    // For shape {2, 3, 20}: strides[1] = ceil(20 / 16) × 16 = 32, strides[0] = 32 × 3 = 96, and
    // the innermost stride stays 1.
    strides[last - 1] = (shape[last] + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Walks from the third-last dimension down to 0. For a two-dimensional shape the loop does not
    // run.
    for (std::size_t k = last - 1; k-- > 0;) {
        strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

Expected<ml::MultiArrayRef, ANEMemoryUtils::AllocationFailure>
ANEMemoryUtils::createAlignedArray(std::span<const std::int64_t> shape, ml::DataType type,
                                   bool zeroClear) {
    if (!ml::isArrayDataType(type)) {
        return Unexpected{AllocationFailure{ANEMemoryError::unsupportedDataType}};
    }
    // Shapes whose padded size does not fit in memory arithmetic are refused as invalid.
    std::int64_t elements = shape.empty() ? 0 : 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::int64_t extent =
            i + 1 == shape.size()
                ? (shape.size() > 1 ? (shape[i] + aneTileSize - 1) / aneTileSize * aneTileSize
                                    : shape[i])
                : shape[i];
        // Negative extents and element counts that overflow 64 bits are both reported as
        // invalidShape.
        if (shape[i] < 0 || __builtin_mul_overflow(elements, extent, &elements)) {
            return Unexpected{AllocationFailure{ANEMemoryError::invalidShape}};
        }
    }
    std::int64_t bytes = 0;
    constexpr auto alignment = static_cast<std::int64_t>(aneAlignment);
    // The second test keeps the rounding up to the alignment below from overflowing.
    if (__builtin_mul_overflow(elements, static_cast<std::int64_t>(getElementSize(type)), &bytes) ||
        bytes > std::numeric_limits<std::int64_t>::max() - alignment) {
        return Unexpected{AllocationFailure{ANEMemoryError::invalidShape}};
    }
    // Rounds up to whole 64-byte units, with at least one unit, so an empty shape still gets a
    // valid block. 192 Float32 elements give 768 bytes, already aligned.
    const auto size = static_cast<std::size_t>(
        std::max((bytes + alignment - 1) / alignment * alignment, alignment));
    void* memory = nullptr;
    if (posix_memalign(&memory, aneAlignment, size) != 0) {
        return Unexpected{AllocationFailure{ANEMemoryError::allocationFailed}};
    }
    if (zeroClear) {
        std::memset(memory, 0, size);
    }
    auto array =
        ml::MultiArray::wrap(memory, {shape.begin(), shape.end()}, type,
                             calculateOptimalStrides(shape), [](void* data) { std::free(data); });
    if (!array) {
        return Unexpected{AllocationFailure{array.error()}};
    }
    return *array;
}

} // namespace quillo::speech
