#pragma once

#include "ml/DataType.hpp"
#include "base/Expected.hpp"
#include "ml/MultiArray.hpp"
#include "speech/Shared/ANEMemoryUtils.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillo::speech {

// A failed engine-facing allocation, as the engine reports it: domain "ANEOptimizer", code -1
// and a description for people.
struct ANEOptimizerError {
    std::string domain = "ANEOptimizer";
    int code = -1;
    std::string description;
};

// Allocation of the arrays the engine hands to its models.
struct ANEOptimizer {
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    // Which network a model configuration is being made for.
    enum class ModelType { encoder, decoder, joint };

    // An aligned, row-padded array (see ANEMemoryUtils) with unspecified contents. Fails with
    // "Failed to allocate ANE-aligned memory" when memory runs out, and with "ANE memory
    // allocation error: " + the cause for any other failure.
    static Expected<ml::MultiArrayRef, ANEOptimizerError>
    createANEAlignedArray(std::span<const std::int64_t> shape, ml::DataType type);

    // The engine-facing form of an aligned-allocation failure, as createANEAlignedArray gives it.
    static ANEOptimizerError engineError(const ANEMemoryUtils::AllocationFailure& failure);
};

} // namespace quillo::speech
