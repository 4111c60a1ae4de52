#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quillo::speech {

// Timings of one recognition, for callers that measure; times in seconds.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization{};

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// JSON with the field names as keys; an absent gpuUtilization is left out.
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);

} // namespace quillo::speech
