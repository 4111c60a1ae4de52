/*
 * Builds the English command table once, as a function-local static, and picks a table by the
 * locale's language. Each phrase becomes the word list that the rewriter matches one token per
 * word. Lookup compares only the language part of the locale name, so any region shares its
 * language's table.
 */
#include "app/Dictation/VoiceCommandTable.hpp"

#include <array>

namespace quillo::app {

namespace {

// The phrase is split at each space, so "question mark" becomes the two words "question" and
// "mark".
VoiceCommandTable::Command command(const char* phrase, VoiceCommandAction action) {
    return {QString::fromLatin1(phrase).split(u' '), action};
}

} // namespace

const VoiceCommandTable& VoiceCommandTable::english() {
    using enum VoiceCommandAction;
    static const VoiceCommandTable table{QStringLiteral("en"),
                                         {
                                             command("period", fullStop),
                                             command("full stop", fullStop),
                                             command("comma", comma),
                                             command("question mark", questionMark),
                                             command("exclamation mark", exclamationMark),
                                             command("exclamation point", exclamationMark),
                                             command("colon", colon),
                                             command("new line", newLine),
                                             command("new paragraph", newParagraph),
                                             command("open quote", openQuote),
                                             command("close quote", closeQuote),
                                             command("end quote", closeQuote),
                                             command("scratch that", scratchLastSentence),
                                         }};
    return table;
}

const VoiceCommandTable& VoiceCommandTable::forLocale(const QLocale& locale) {
    // Each supported language's table goes here; English is also what the lookup returns when
    // nothing matches.
    static const std::array<const VoiceCommandTable*, 1> tables{&english()};
    // For example, "en_GB" gives "en", which matches the English table's language.
    const QString language = locale.name().section(u'_', 0, 0);
    for (const VoiceCommandTable* table : tables) {
        if (table->language == language) {
            return *table;
        }
    }
    return english();
}

} // namespace quillo::app
