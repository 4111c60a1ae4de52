#pragma once

#include <QString>

#include <optional>

namespace quillo::app {

// How hard on-device recognition leans towards the personal vocabulary's terms. Stored and shown
// by name ("light", "medium", "strong").
enum class VocabularyBoostStrength { light, medium, strong };

QString vocabularyBoostStrengthName(VocabularyBoostStrength strength);
// The strength a stored name stands for; nothing for any other text.
std::optional<VocabularyBoostStrength> vocabularyBoostStrengthNamed(const QString& name);

} // namespace quillo::app
