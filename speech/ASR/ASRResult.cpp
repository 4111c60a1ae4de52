/*
 * Serializes ASRResult to and from nlohmann::json and builds rescored copies. to_json always
 * writes the four required fields and adds each optional list or metrics object only when it holds
 * a value. from_json reads the required fields with at(), so a missing key throws, and resets any
 * optional whose key is missing or null.
 */
#include "speech/ASR/ASRResult.hpp"

#include "speech/System/StringUtils.hpp"

#include <nlohmann/json.hpp>

namespace quillo::speech {
namespace {

// An absent optional leaves no key at all instead of writing null.
template <typename T>
void putIfPresent(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) {
        json[key] = *value;
    }
}

template <typename T>
void getIfPresent(const nlohmann::json& json, const char* key, std::optional<T>& value) {
    const auto found = json.find(key);
    // Missing and null both mean absent; the reset clears whatever a reused ASRResult held before.
    if (found == json.end() || found->is_null()) {
        value.reset();
    } else {
        value = found->get<T>();
    }
}

} // namespace

void to_json(nlohmann::json& json, const ASRResult& result) {
    // The confidence passes through jsonNumber before being stored, unlike the other numbers.
    json = nlohmann::json{{"text", result.text},
                          {"confidence", jsonNumber(result.confidence)},
                          {"duration", result.duration},
                          {"processingTime", result.processingTime}};
    putIfPresent(json, "tokenTimings", result.tokenTimings);
    putIfPresent(json, "performanceMetrics", result.performanceMetrics);
    putIfPresent(json, "ctcDetectedTerms", result.ctcDetectedTerms);
    putIfPresent(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

void from_json(const nlohmann::json& json, ASRResult& result) {
    json.at("text").get_to(result.text);
    json.at("confidence").get_to(result.confidence);
    json.at("duration").get_to(result.duration);
    json.at("processingTime").get_to(result.processingTime);
    getIfPresent(json, "tokenTimings", result.tokenTimings);
    getIfPresent(json, "performanceMetrics", result.performanceMetrics);
    getIfPresent(json, "ctcDetectedTerms", result.ctcDetectedTerms);
    getIfPresent(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

// Everything else, timings and metrics included, comes from the copy of *this.
ASRResult ASRResult::withRescoring(std::string newText, std::vector<std::string> detected,
                                   std::vector<std::string> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    // Both term lists become present even when empty, so to_json then writes them as empty arrays.
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

} // namespace quillo::speech
