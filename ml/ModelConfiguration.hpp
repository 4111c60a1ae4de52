#pragma once

#include <string>

namespace quillo::ml {

// Where a model may run. The names are kept from the engine's model-set code, which chooses
// and logs them; on this runtime every choice runs on the CPU.
enum class ComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// The name the engine logs for a compute-unit choice ("cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine", or "unknown(<raw value>)").
std::string computeUnitsName(ComputeUnits units);

// How a model is loaded and run.
struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    // Accepted for the engine's sake; the CPU path always accumulates in fp32.
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Worker threads for one prediction; 0 means one per online core.
    int threadCount = 0;

    // The thread count to use: threadCount, or the online cores when it is 0 or negative.
    int effectiveThreads() const;
};

} // namespace quillo::ml
