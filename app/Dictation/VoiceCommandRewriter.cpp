#include "app/Dictation/VoiceCommandRewriter.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace quillo::app {

namespace {

using Action = VoiceCommandAction;

// The marks the model may have put after a word where the speaker said a punctuation command.
constexpr QStringView sentenceMarks = u".,;:!?\u2026";

// One word as the model wrote it: the marks before it, the word, the marks after it.
struct Token {
    QString text;
    qsizetype coreStart = 0;
    QString core;
    QString trail;
};

Token tokenFrom(const QString& text) {
    qsizetype begin = 0;
    while (begin < text.size() && !text.at(begin).isLetterOrNumber()) {
        ++begin;
    }
    qsizetype end = text.size();
    while (end > begin && !text.at(end - 1).isLetterOrNumber()) {
        --end;
    }
    return {text, begin, text.mid(begin, end - begin), text.mid(end)};
}

bool endsSentence(QStringView marks) {
    return marks.contains(u'.') || marks.contains(u'?') || marks.contains(u'!') ||
           marks.contains(u'\u2026');
}

// A capital that is more than a sentence start: "I", "I'm", "NASA", "McKay".
bool keepsItsCapital(const QString& core) {
    if (core == u"I" || core.startsWith(u"I'") || core.startsWith(u"I\u2019")) {
        return true;
    }
    const auto capitals =
        std::count_if(core.begin(), core.end(), [](QChar c) { return c.isUpper(); });
    return capitals > 1;
}

// A piece of the rewritten text: a word as the model wrote it, or what a command stands for.
struct Piece {
    QString text;
    bool word = false;
    bool joinsPrevious = false; // no space before it
    bool joinsNext = false;     // no space after it
    bool endsSentence = false;  // a sentence (or a line) ends with it
    bool lineBreak = false;
};

class Rewrite {
public:
    explicit Rewrite(const VoiceCommandTable& table) : table_(table) {}

    QString run(const QString& recognised) {
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        std::vector<Token> tokens;
        for (const QString& text : recognised.split(blanks, Qt::SkipEmptyParts)) {
            tokens.push_back(tokenFrom(text));
        }
        bool commanded = false;
        for (std::size_t at = 0; at < tokens.size();) {
            const VoiceCommandTable::Command* command = match(tokens, at);
            if (command == nullptr) {
                addWord(tokens[at]);
                ++at;
                continue;
            }
            at += static_cast<std::size_t>(command->words.size());
            apply(command->action, tokens[at - 1].trail);
            commanded = true;
        }
        return commanded ? render() : recognised; // without a command the text stays as it was
    }

private:
    // The longest command spoken from `at` on. Its words may carry marks before the first and
    // after the last only: "question, mark" is two words, not a command.
    const VoiceCommandTable::Command* match(const std::vector<Token>& tokens,
                                            std::size_t at) const {
        const VoiceCommandTable::Command* best = nullptr;
        for (const auto& command : table_.commands) {
            const auto length = static_cast<std::size_t>(command.words.size());
            if (at + length > tokens.size() ||
                (best != nullptr && best->words.size() >= command.words.size())) {
                continue;
            }
            bool matches = true;
            for (std::size_t k = 0; k < length && matches; ++k) {
                const Token& token = tokens[at + k];
                matches = token.core.compare(command.words[static_cast<qsizetype>(k)],
                                             Qt::CaseInsensitive) == 0 &&
                          (k == 0 || token.coreStart == 0) &&
                          (k + 1 == length || token.trail.isEmpty());
            }
            if (matches) {
                best = &command;
            }
        }
        return best;
    }

    void addWord(const Token& token) {
        QString text = token.text;
        if (!token.core.isEmpty()) {
            QChar& first = text[token.coreStart];
            if (capitalise_) {
                first = first.toUpper();
            } else if (lowercase_ && first.isUpper() && !keepsItsCapital(token.core)) {
                first = first.toLower();
            }
        }
        capitalise_ = false;
        lowercase_ = false;
        pieces_.push_back({text, true, false, false, endsSentence(token.trail), false});
    }

    // `trail`: the marks the model put after the command's last word.
    void apply(Action action, const QString& trail) {
        switch (action) {
        case Action::fullStop:
            return punctuate(QStringLiteral("."), true, trail);
        case Action::questionMark:
            return punctuate(QStringLiteral("?"), true, trail);
        case Action::exclamationMark:
            return punctuate(QStringLiteral("!"), true, trail);
        case Action::comma:
            return punctuate(QStringLiteral(","), false, trail);
        case Action::colon:
            return punctuate(QStringLiteral(":"), false, trail);
        case Action::newLine:
            return breakLine(QStringLiteral("\n"));
        case Action::newParagraph:
            return breakLine(QStringLiteral("\n\n"));
        case Action::openQuote:
            pieces_.push_back({QStringLiteral("\""), false, false, true, false, false});
            return;
        case Action::closeQuote:
            // The model's own end of sentence stays, after the quote.
            stripMarks(u",;:");
            pieces_.push_back(
                {QStringLiteral("\"") + trail, true, true, false, endsSentence(trail), false});
            capitalise_ = false;
            lowercase_ = false;
            return;
        case Action::scratchLastSentence:
            return scratchLastSentence();
        }
    }

    void punctuate(const QString& mark, bool endingSentence, const QString& trail) {
        const QString replaced = stripMarks(sentenceMarks);
        const bool sentenceBroke = pieces_.empty() || endsSentence(replaced) || endsSentence(trail);
        pieces_.push_back({mark, false, true, false, endingSentence, false});
        capitalise_ = endingSentence;
        // The model began a sentence the comma or colon now continues.
        lowercase_ = !endingSentence && sentenceBroke;
    }

    void breakLine(const QString& text) {
        pieces_.push_back({text, false, true, true, true, true});
        capitalise_ = true;
        lowercase_ = false;
    }

    // The last sentence goes, with the line breaks after it; a sentence ending in the last
    // piece is the one that goes, not the one before it.
    void scratchLastSentence() {
        while (!pieces_.empty() && pieces_.back().lineBreak) {
            pieces_.pop_back();
        }
        if (!pieces_.empty()) {
            pieces_.pop_back();
        }
        while (!pieces_.empty() && !pieces_.back().endsSentence) {
            pieces_.pop_back();
        }
        capitalise_ = true;
        lowercase_ = false;
    }

    // Takes the marks in `marks` off the end of the last word; returns what it took.
    QString stripMarks(QStringView marks) {
        if (pieces_.empty() || !pieces_.back().word) {
            return {};
        }
        QString& text = pieces_.back().text;
        qsizetype end = text.size();
        while (end > 0 && marks.contains(text.at(end - 1))) {
            --end;
        }
        const QString taken = text.mid(end);
        text.truncate(end);
        if (text.isEmpty()) {
            pieces_.pop_back();
        } else {
            pieces_.back().endsSentence = endsSentence(tokenFrom(text).trail);
        }
        return taken;
    }

    QString render() const {
        QString text;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0 && !pieces_[i].joinsPrevious && !pieces_[i - 1].joinsNext) {
                text += u' ';
            }
            text += pieces_[i].text;
        }
        return text;
    }

    const VoiceCommandTable& table_;
    std::vector<Piece> pieces_;
    bool capitalise_ = false; // the next word begins a sentence
    bool lowercase_ = false;  // the next word's capital came from a sentence end now gone
};

} // namespace

QString VoiceCommandRewriter::rewrite(const QString& recognised, const VoiceCommandTable& table) {
    return Rewrite(table).run(recognised);
}

} // namespace quillo::app
