#pragma once

#include "speech/ASR/PerformanceMetrics.hpp"
#include "speech/Tokenizer/TokenTiming.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillo::speech {

// One recognition's outcome.
struct ASRResult {
    std::string text;
    float confidence = 0;      // in [0.1, 1.0], or 0.5 when nothing says otherwise
    double duration = 0;       // seconds of audio
    double processingTime = 0; // seconds
    std::optional<std::vector<TokenTiming>> tokenTimings{};
    std::optional<ASRPerformanceMetrics> performanceMetrics{};
    std::optional<std::vector<std::string>> ctcDetectedTerms{};
    std::optional<std::vector<std::string>> ctcAppliedTerms{};

    // Seconds of audio per second of processing.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with the text and both term lists replaced.
    ASRResult withRescoring(std::string newText, std::vector<std::string> detected,
                            std::vector<std::string> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// JSON with the field names as keys; the optional members are written only when present.
// Reading throws nlohmann::json::exception when a required key is missing or mistyped.
void to_json(nlohmann::json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);

} // namespace quillo::speech
