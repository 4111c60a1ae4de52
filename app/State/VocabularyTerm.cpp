/*
 * Holds the term rules: normalised() folds whitespace with QString::simplified(), check() tests a
 * normalised term for blank, then length, then characters, and same() compares ignoring case.
 */
#include "app/State/VocabularyTerm.hpp"

#include <QList>

namespace quillo::app::VocabularyTerm {

QString normalised(const QString& text) {
    return text.simplified();
}

Problem check(const QString& normalised) {
    if (normalised.isEmpty()) {
        return Problem::blank;
    }
    // Counted in code points, so a character outside the Basic Multilingual Plane counts once, not
    // as its two UTF-16 units.
    if (normalised.toUcs4().size() > maxLength) {
        return Problem::tooLong;
    }
    for (const char32_t c : normalised.toUcs4()) {
        // An unpaired surrogate comes out of toUcs4() as the replacement character.
        if (QChar::category(c) == QChar::Other_Control || c == QChar::ReplacementCharacter) {
            return Problem::invalid;
        }
    }
    return Problem::none;
}

bool same(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace quillo::app::VocabularyTerm
