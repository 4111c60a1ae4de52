/*
 * Converts ASRPerformanceMetrics to and from a JSON object with one key per field. gpuUtilization
 * is written only when it holds a value.
 */
#include "speech/ASR/PerformanceMetrics.hpp"

#include "speech/System/StringUtils.hpp"

#include <nlohmann/json.hpp>

namespace quillo::speech {

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) {
    json = nlohmann::json{{"preprocessorTime", metrics.preprocessorTime},
                          {"encoderTime", metrics.encoderTime},
                          {"decoderTime", metrics.decoderTime},
                          {"totalProcessingTime", metrics.totalProcessingTime},
                          {"rtfx", jsonNumber(metrics.rtfx)},
                          {"peakMemoryMB", jsonNumber(metrics.peakMemoryMB)}};
    if (metrics.gpuUtilization) {
        json["gpuUtilization"] = jsonNumber(*metrics.gpuUtilization);
    }
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
    // at() throws when a required key is missing, so a partial object fails instead of silently
    // keeping defaults.
    json.at("preprocessorTime").get_to(metrics.preprocessorTime);
    json.at("encoderTime").get_to(metrics.encoderTime);
    json.at("decoderTime").get_to(metrics.decoderTime);
    json.at("totalProcessingTime").get_to(metrics.totalProcessingTime);
    json.at("rtfx").get_to(metrics.rtfx);
    json.at("peakMemoryMB").get_to(metrics.peakMemoryMB);
    const auto gpu = json.find("gpuUtilization");
    // Both an absent key and an explicit null read as no GPU figure, so the output of to_json
    // round-trips to an equal value.
    if (gpu == json.end() || gpu->is_null()) {
        metrics.gpuUtilization.reset();
    } else {
        metrics.gpuUtilization = gpu->get<float>();
    }
}

} // namespace quillo::speech
