// Spoken commands rewritten in recognised text, as the model punctuates and capitalises it.
#include "app/Dictation/VoiceCommandRewriter.hpp"

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

// Inputs and outputs are UTF-8 C strings. The result is compared as std::string, so gtest can
// print both sides.
struct Case {
    const char* recognised;
    const char* rewritten;
};

// Every case uses the English table. The recognised input is streamed into the failure message to
// identify the case.
void expectRewrites(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(VoiceCommandRewriter::rewrite(QString::fromUtf8(c.recognised),
                                                VoiceCommandTable::english())
                      .toStdString(),
                  c.rewritten)
            << c.recognised;
    }
}

// The model's own period or comma around a spoken command is absorbed. A capital after a removed
// period is lowered when the text continues mid-sentence ("Thanks" becomes "thanks", "Milk"
// becomes "milk").
TEST(VoiceCommandRewriterTest, PunctuationTakesThePlaceOfTheModelsOwn) {
    expectRewrites({
        {"Hello comma how are you question mark", "Hello, how are you?"},
        // The model's marks beside a command never double it.
        {"Hello, comma, how are you? Question mark.", "Hello, how are you?"},
        {"Dear Sam. Comma. Thanks for coming. Period.", "Dear Sam, thanks for coming."},
        {"It works full stop it is fast exclamation mark", "It works. It is fast!"},
        {"We need three things. Colon. Milk, eggs, bread.",
         "We need three things: milk, eggs, bread."},
        // A capital that is more than a sentence start stays.
        {"Yes. Comma. I think so. Comma. NASA agrees.", "Yes, I think so, NASA agrees."},
        {"Tell Anna comma Paris is lovely.", "Tell Anna, Paris is lovely."},
        {"Wait. Exclamation point.", "Wait!"},
    });
}

// "New paragraph" gives a blank line and capitalises the following lowercase word. Quote marks
// attach to the quoted words, and punctuation after the closing quote stays outside it.
TEST(VoiceCommandRewriterTest, LinesParagraphsAndQuotes) {
    expectRewrites({
        {"Dear team, new line. Thanks for the report.", "Dear team,\nThanks for the report."},
        {"First point. New paragraph. second point.", "First point.\n\nSecond point."},
        {"She said, open quote, hello there, close quote.", "She said, \"hello there\"."},
        {"The word open quote quillo end quote is new.", "The word \"quillo\" is new."},
    });
}

// The dropped sentence can be one holding only a command, which leaves nothing. At the start there
// is nothing to drop, and the text that follows is capitalised again.
TEST(VoiceCommandRewriterTest, ScratchThatDropsTheLastSentence) {
    expectRewrites({
        {"I like cats. I like dogs. Scratch that.", "I like cats."},
        {"I like cats. I like dogs, scratch that, I like birds.", "I like cats. I like birds."},
        {"Send it now. Scratch that. send it tomorrow.", "Send it tomorrow."},
        {"Hello. New line. Scratch that.", ""},
        {"Scratch that. Hello.", "Hello."},
    });
}

// A command at the very start leaves its punctuation leading. A period spoken after "question
// mark" is dropped rather than doubled.
TEST(VoiceCommandRewriterTest, CommandsAtTheEdgesAndWordsThatOnlyContainThem) {
    expectRewrites({
        {"Comma and then we left.", ", and then we left."},
        {"New line. Next item.", "\nNext item."},
        {"Is it ready question mark.", "Is it ready?"},
        {"The list ends here. New line.", "The list ends here.\n"},
        // Whole words only, and a phrase is only a command when its words stand together.
        {"Periodically the commas and colons change.",
         "Periodically the commas and colons change."},
        {"A new, line of code.", "A new, line of code."},
        {"Question, mark it.", "Question, mark it."},
        {"", ""},
    });
}

} // namespace
} // namespace quillo::app
