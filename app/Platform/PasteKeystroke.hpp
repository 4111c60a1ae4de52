#pragma once

#include "base/Expected.hpp"

#include <QString>

#include <chrono>
#include <memory>

namespace quillo::app {

struct PasteKeystrokeError {
    QString description;
};

// Sends the paste shortcut (Ctrl+V) to whatever window has keyboard focus. The keystroke
// carries Ctrl alone: modifiers the user still holds (the hotkey) are kept out of it where the
// backend can do that.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;

    // How long to wait before the first send() so that the new clipboard contents and the
    // synthetic keyboard are visible to the rest of the desktop.
    virtual std::chrono::milliseconds prepare() = 0;
    virtual Expected<void, PasteKeystrokeError> send() = 0;

    // XTest on X11; on Wayland a uinput keyboard when /dev/uinput is writable.
    static std::unique_ptr<PasteKeystroke> createForSession();
};

} // namespace quillo::app
