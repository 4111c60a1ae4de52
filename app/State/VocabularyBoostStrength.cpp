/*
 * Converts VocabularyBoostStrength to and from its stored name through one table, so both
 * directions use the same spelling.
 */
#include "app/State/VocabularyBoostStrength.hpp"

#include <array>
#include <utility>

namespace quillo::app {

namespace {

constexpr std::array<std::pair<VocabularyBoostStrength, const char*>, 3> names{{
    {VocabularyBoostStrength::light, "light"},
    {VocabularyBoostStrength::medium, "medium"},
    {VocabularyBoostStrength::strong, "strong"},
}};

} // namespace

QString vocabularyBoostStrengthName(VocabularyBoostStrength strength) {
    for (const auto& [value, name] : names) {
        if (value == strength) {
            return QLatin1String(name);
        }
    }
    // Reached only for a value outside the three in the table, which then reads as medium.
    return QStringLiteral("medium");
}

std::optional<VocabularyBoostStrength> vocabularyBoostStrengthNamed(const QString& name) {
    for (const auto& [value, text] : names) {
        // The match is exact and case-sensitive: "Light" or " light" gives nothing.
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace quillo::app
