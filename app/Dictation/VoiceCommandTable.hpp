#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillo::app {

// What a spoken command does to the text around it.
enum class VoiceCommandAction {
    fullStop,            // "."
    comma,               // ","
    questionMark,        // "?"
    exclamationMark,     // "!"
    colon,               // ":"
    newLine,             // a line break
    newParagraph,        // an empty line
    openQuote,           // '"' joined to the next word
    closeQuote,          // '"' joined to the previous word
    scratchLastSentence, // drops the dictation's last sentence
};

// The spoken commands of one language: each phrase is its words in lower case, matched as whole
// words. A language gains commands by adding rows; a new language by adding a table.
struct VoiceCommandTable {
    struct Command {
        QStringList words;
        VoiceCommandAction action;
    };

    QString language; // ISO 639-1
    std::vector<Command> commands;

    static const VoiceCommandTable& english();
    // The table for the locale's language, English where there is none yet.
    static const VoiceCommandTable& forLocale(const QLocale& locale);
};

} // namespace quillo::app
