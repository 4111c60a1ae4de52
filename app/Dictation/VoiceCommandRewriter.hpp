#pragma once

#include "app/Dictation/VoiceCommandTable.hpp"

#include <QString>

namespace quillo::app {

// Turns the spoken commands in a recognised text into what they stand for: "comma" into ",",
// "new line" into a line break, "scratch that" into dropping the last sentence. Commands match
// whole words whatever their capitals ("periodic" is a word, "Period." a command). The model
// punctuated and capitalised the text as if the command words were speech, so its marks beside
// a command make way for the command's ("Hello, comma, how" is "Hello, how", never ", ,"), the
// word after a full stop gets a capital, and a capital the model gave only because it saw a
// sentence end goes where a comma or colon joins the sentences again.
class VoiceCommandRewriter {
public:
    VoiceCommandRewriter() = delete;

    static QString rewrite(const QString& recognised, const VoiceCommandTable& table);
};

} // namespace quillo::app
