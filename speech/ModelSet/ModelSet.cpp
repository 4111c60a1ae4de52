/*
 * Maps a model version to its repository and parses a set's vocabulary JSON into a map from token
 * id to piece.
 */
#include "speech/ModelSet/ModelSet.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <utility>

namespace quillo::speech {

namespace {

namespace fs = std::filesystem;

// Strips one leading '+' because from_chars refuses it, then requires the whole rest to parse as
// an int. "+12" gives 12, while "+-3", "12a" and out-of-range values give nothing.
std::optional<int> parseTokenId(const std::string& name) {
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    int value = 0;
    const auto* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

Repo repoFor(AsrModelVersion version) {
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

TokenMap ModelSet::parseTokenMap(const std::string& json) {
    const auto document = nlohmann::json::parse(json);
    TokenMap vocabulary;
    if (!document.is_object()) {
        return vocabulary;
    }
    for (const auto& [name, value] : document.items()) {
        // A single non-string value empties the whole map, not just its own member.
        if (!value.is_string()) {
            return {};
        }
        if (auto id = parseTokenId(name)) {
            // When two names give one id, such as "7" and "+7", the member visited later wins.
            vocabulary[*id] = value.get<std::string>();
        }
    }
    return vocabulary;
}

} // namespace quillo::speech
