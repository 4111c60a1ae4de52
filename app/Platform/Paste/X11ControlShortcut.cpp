/*
 * Sends Ctrl plus a lower-case letter through XTest on an X display that is opened on first use
 * and kept until destruction. send connects, maps the keysyms to key codes, releases the held
 * modifiers, fakes four key events and then syncs.
 */
#include "app/Platform/Paste/X11ControlShortcut.hpp"

#include "app/Platform/Paste/X11TestKeyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <utility>

namespace quillo::app {

X11ControlShortcut::X11ControlShortcut(QByteArray displayName)
    : displayName_(std::move(displayName)) {}

X11ControlShortcut::~X11ControlShortcut() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

// A failed open leaves display_ null, so the next send tries again.
Expected<void, KeystrokeError> X11ControlShortcut::connect() {
    if (display_ != nullptr) {
        return {};
    }
    auto opened = X11TestKeyboard::open(displayName_);
    if (!opened) {
        return Unexpected{KeystrokeError{opened.error()}};
    }
    display_ = *opened;
    return {};
}

Expected<void, KeystrokeError> X11ControlShortcut::send(char letter) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    // For 'v' the letter itself is keysym XK_v; a character outside a to z, such as '1', gets key
    // 0 and takes the error below.
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    // Latin-1 keysyms of the letters are their character codes.
    const KeyCode key = letter >= 'a' && letter <= 'z'
                            ? XKeysymToKeycode(display_, static_cast<KeySym>(letter))
                            : 0;
    if (control == 0 || key == 0) {
        return Unexpected{KeystrokeError{QStringLiteral("The keyboard map has no Control or %1 key")
                                             .arg(QChar::fromLatin1(letter).toUpper())}};
    }
    // Must come before the Control press, so that only Control and the letter are down when the
    // key arrives.
    X11TestKeyboard::releaseHeldModifiers(display_, true);
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    // Waits until the server has processed the fake events, so they have taken effect before send
    // returns.
    XSync(display_, False);
    return {};
}

} // namespace quillo::app
