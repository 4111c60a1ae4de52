#pragma once

#include <QString>

namespace quillo::app {

// The rules every vocabulary term follows, typed in the settings window or read from a list.
namespace VocabularyTerm {

// Longer than this is no term: the boosting would follow a path no one dictates.
inline constexpr qsizetype maxLength = 100;

enum class Problem { none, blank, tooLong, invalid };

// The term as it is kept: trimmed, every run of whitespace inside it one space, so a phrase of
// several words ("New York  Times") reads and is boosted as the model writes it.
QString normalised(const QString& text);
// What is wrong with a normalised term: nothing, blank, longer than maxLength characters, or
// holding control characters or unpaired surrogates (invalid).
Problem check(const QString& normalised);
// Whether two terms are the same term: equal ignoring case.
bool same(const QString& a, const QString& b);

} // namespace VocabularyTerm

} // namespace quillo::app
