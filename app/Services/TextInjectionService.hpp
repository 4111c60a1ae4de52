#pragma once

#include <QString>

#include <chrono>

namespace quillo::app {

// Puts a finished transcript into the focused application: the text goes on the clipboard, a
// synthetic Ctrl+V (Ctrl+Shift+V in a terminal) pastes it, and the user's previous plain-text
// clipboard comes back once the paste has been served. A terminal with no clipboard paste key
// (xterm) gets the text typed instead, and the clipboard is left alone.
class TextInjectionService {
public:
    TextInjectionService() = delete;

    // Inserts the text exactly as given. Main thread only; returns at once (the keystroke may
    // follow a moment later where the desktop needs it). Failures leave the text on the
    // clipboard, so the user can still paste it by hand.
    static void typeText(const QString& text);

    // The old clipboard returns no sooner than this after the keystroke, and only once the
    // target has fetched the text...
    static constexpr std::chrono::milliseconds minimumRestoreDelay{500};
    // ...or when nobody fetched it within this time.
    static constexpr std::chrono::milliseconds maximumRestoreDelay{3000};

    // The toast posted when the paste keystroke cannot be sent and the text waits on the
    // clipboard.
    static inline const QString textCopiedMessage = QStringLiteral("Text copied — press Ctrl+V");
};

} // namespace quillo::app
