#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quillo::speech {

// One emitted token with its place in the audio.
struct TokenTiming {
    std::string token; // the word-boundary mark already turned into a space
    int tokenId = 0;
    double startTime = 0; // seconds
    double endTime = 0;   // seconds
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// JSON with the field names as keys, all required.
void to_json(nlohmann::json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);

} // namespace quillo::speech
