#pragma once

#include <QString>

#include <chrono>

namespace quillo::app {

// Puts a finished transcript into the focused application: the text goes on the clipboard, a
// synthetic Ctrl+V (Ctrl+Shift+V in a terminal) pastes it, and the user's previous plain-text
// clipboard comes back once the paste has been served (if nothing fetched the text, it stays on
// the clipboard and a toast says so). A terminal with no clipboard paste key
// (xterm) gets the text typed instead, and the clipboard is left alone. Where no text field has
// the keyboard (nothing focused, the desktop, a panel, a menu holding the keyboard) no key is
// sent: the text stays on the clipboard and a toast says so.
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
    // Nothing fetched the text within this time: it was not delivered, so it stays on the
    // clipboard with a toast, and the old contents do not come back over it.
    static constexpr std::chrono::milliseconds maximumRestoreDelay{3000};

    // How long a paste waits for the user to answer the desktop's dialog that allows Quillo to
    // press keys (on desktops that ask); after that the text waits on the clipboard instead,
    // with a toast, and dictations after the answer are pasted again...
    static constexpr std::chrono::milliseconds consentShortWait{2000};
    // ...unless the clipboard waits for the same answer (the desktop's clipboard portal): then
    // the paste waits up to this long, and the text is not pasted after that.
    static constexpr std::chrono::milliseconds consentWait{60000};

    // Makes the clipboard and keystroke backends now, so that a desktop that asks the user's
    // consent for them asks at start rather than in the middle of the first dictation.
    static void prepareBackends();

    // The toast posted when the paste keystroke cannot be sent, or has nowhere to go, and the
    // text waits on the clipboard.
    static inline const QString textCopiedMessage = QStringLiteral("Text copied — press Ctrl+V");
    // The toast posted when neither the keystroke nor the clipboard could be used (the desktop
    // declined both): the text is in the menu's last transcript only.
    static inline const QString notPastedMessage = QStringLiteral(
        "Text not pasted — this desktop gave Quillo no keyboard or clipboard access");
};

} // namespace quillo::app
