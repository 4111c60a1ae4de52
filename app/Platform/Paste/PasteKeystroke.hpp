#pragma once

#include "app/Platform/Paste/PasteMethod.hpp"
#include "base/Expected.hpp"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace quillo::app {

struct PasteKeystrokeError {
    QString description;
};

// Sends the paste shortcut (Ctrl+V, or Ctrl+Shift+V for terminals) to whatever window has
// keyboard focus, or types the text where a window has no paste key. The keystrokes carry no
// modifier the user still holds (the hotkey) where the backend can keep it out.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;

    // Whether send() can go now. A backend that needs the user's consent first (the desktop's
    // RemoteDesktop portal) says no until the user has answered, and then calls onReady once,
    // whatever the answer was.
    virtual bool awaitReady(std::function<void()> onReady) {
        (void)onReady;
        return true;
    }
    // How long to wait before the first send() so that the new clipboard contents and the
    // synthetic keyboard are visible to the rest of the desktop.
    virtual std::chrono::milliseconds prepare() = 0;
    // How the window with keyboard focus takes text; Ctrl+V where the backend cannot tell.
    virtual PasteMethod pasteMethod() { return PasteMethod::controlV; }
    // Ctrl+V or Ctrl+Shift+V.
    virtual Expected<void, PasteKeystrokeError> send(PasteMethod method) = 0;
    // Types the text key by key, for windows with no clipboard paste key.
    virtual Expected<void, PasteKeystrokeError> type(const QString& text);

    // A message for the user that this backend has not shown yet, once (that Quillo had to
    // change its way of pasting, and why); empty otherwise.
    virtual QString takeNotice() { return {}; }
};

} // namespace quillo::app
