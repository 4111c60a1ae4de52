/*
 * Learns the user's current selection as a vocabulary word. trigger() reads the selection through
 * accessibility first and falls back to the clipboard; either way the text goes to learn() on a
 * later turn of the event loop. learn() trims the text, keeps its first line, tries to add it, and
 * reports the outcome through toastRequested.
 */
#include "app/LearnSelectionAction.hpp"

#include "app/Services/Delivery/SelectionService.hpp"
#include "app/State/AppState.hpp"

#include <QTimer>

#include <algorithm>

namespace quillo::app {

namespace {

// Up to the first line break of any kind (\n, \r\n, \r, U+2028, U+2029).
QString firstLine(const QString& text) {
    // With no line break, end is the end of the text and the whole text is kept; "foo\r\nbar"
    // gives "foo".
    const auto end = std::ranges::find_if(text, [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
    return text.first(end - text.begin());
}

} // namespace

LearnSelectionAction::LearnSelectionAction(AppState& appState, SelectionService& selection,
                                           QObject* parent)
    : QObject(parent), appState_(appState), selection_(selection) {}

void LearnSelectionAction::trigger() {
    if (auto text = selection_.getSelectedTextViaAccessibility()) {
        // The zero-delay timer keeps the answer asynchronous even when accessibility answers at
        // once, and it runs learn on this object's thread.
        QTimer::singleShot(0, this, [this, text = std::move(text)] { learn(text); });
        return;
    }
    selection_.getSelectedTextViaClipboard([this](std::optional<QString> copied) {
        QTimer::singleShot(0, this, [this, copied = std::move(copied)] { learn(copied); });
    });
}

void LearnSelectionAction::learn(const std::optional<QString>& text) {
    const QString trimmed = text ? text->trimmed() : QString();
    if (trimmed.isEmpty()) {
        emit toastRequested({QStringLiteral("No text selected"), std::nullopt});
        return;
    }
    // Trimming first means "  \nword" yields "word" rather than an empty first line.
    const QString line = firstLine(trimmed);
    if (appState_.addWord(line)) {
        emit toastRequested({QStringLiteral("Learned: ") + line, line});
    } else if (appState_.vocabulary().size() >= AppState::maxVocabularyTerms) {
        emit toastRequested({QStringLiteral("Vocabulary full (150 max)"), std::nullopt});
    } else {
        emit toastRequested({QStringLiteral("Already in vocabulary"), std::nullopt});
    }
}

void LearnSelectionAction::undo(const QString& word) {
    appState_.removeWord(word);
}

} // namespace quillo::app
