/*
 * Turns ANEMemoryUtils' aligned allocations into the engine's own error type.
 * createANEAlignedArray forwards to ANEMemoryUtils::createAlignedArray and maps any failure
 * through engineError.
 */
#include "speech/ASR/ANEOptimizer.hpp"

namespace quillo::speech {

Expected<ml::MultiArrayRef, ANEOptimizerError>
ANEOptimizer::createANEAlignedArray(std::span<const std::int64_t> shape, ml::DataType type) {
    auto array = ANEMemoryUtils::createAlignedArray(shape, type, false);
    if (!array) {
        return Unexpected{engineError(array.error())};
    }
    return *array;
}

ANEOptimizerError ANEOptimizer::engineError(const ANEMemoryUtils::AllocationFailure& failure) {
    // The cause is a variant, and get_if yields null unless it holds ANEMemoryUtils' own error
    // code.
    const auto* own = std::get_if<ANEMemoryUtils::ANEMemoryError>(&failure.cause);
    if (own != nullptr && *own == ANEMemoryUtils::ANEMemoryError::allocationFailed) {
        return {"ANEOptimizer", -1, "Failed to allocate ANE-aligned memory"};
    }
    // Every other cause, including other ANEMemoryError values, keeps its own description after
    // the fixed prefix.
    return {"ANEOptimizer", -1, "ANE memory allocation error: " + failure.description()};
}

} // namespace quillo::speech
