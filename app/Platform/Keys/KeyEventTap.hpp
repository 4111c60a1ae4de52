#pragma once

#include "app/Platform/Keys/HotkeyKeys.hpp"
#include "app/Platform/Keys/KeyEvent.hpp"

#include <QString>

#include <functional>
#include <memory>

namespace quillo::app {

// A source of every key event of the login session, delivered on the main thread. Backends:
// X11 (XInput2 raw events), evdev (keyboards under /dev/input, for Wayland and the console) and
// the desktop's GlobalShortcuts portal (Wayland without keyboard access: the shortcuts it
// reports stand for the hotkey).
class KeyEventTap {
public:
    using Handler = std::function<TapVerdict(const KeyEvent&)>;

    virtual ~KeyEventTap() = default;

    // Starts delivering events to the handler. False when the session's keyboard cannot be
    // watched (no X server with XInput2, or no readable keyboard device: the permission).
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // While captured, a Space press goes to the handler before any application, so that a Drop
    // verdict keeps it from the focused window. Backends that only observe ignore this.
    virtual void setSpaceCaptured(bool captured) = 0;

    // Told (on the main thread) when a tap that started gives up later and will deliver nothing
    // more: the desktop's shortcut portal declined the shortcut, for one.
    using FailureHandler = std::function<void(const QString& why)>;
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

    // Whether this is a Wayland (or console) session, where the keys come from /dev/input.
    static bool sessionUsesEvdev();

protected:
    void reportFailure(const QString& why) const {
        if (failureHandler_) {
            failureHandler_(why);
        }
    }

private:
    FailureHandler failureHandler_;
};

} // namespace quillo::app
