/*
 * Names the compute-unit choices and resolves the thread count a model uses.
 */
#include "ml/ModelConfiguration.hpp"

#include <thread>

namespace quillo::ml {

std::string computeUnitsName(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly:
        return "cpuOnly";
    case ComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case ComputeUnits::all:
        return "all";
    case ComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    // Reached for values cast from other integers; for example, 7 gives "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

int ModelConfiguration::effectiveThreads() const {
    if (threadCount > 0) {
        return threadCount;
    }
    // hardware_concurrency() returns 0 when the count is unknown, and in that case one thread is
    // used.
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : 1;
}

} // namespace quillo::ml
