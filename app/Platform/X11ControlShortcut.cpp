/*
 * Presses Ctrl and a lowercase letter through XTest on its own Xlib display, opened at the first
 * send and kept until destruction. Each send first releases the modifiers the user still holds,
 * except Control and Lock, so the focused window sees only Ctrl and the letter. It then presses
 * and releases the two keys in nested order and waits until the server has handled them.
 */
#include "app/Platform/X11ControlShortcut.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace quillo::app {

X11ControlShortcut::X11ControlShortcut(QByteArray displayName)
    : displayName_(std::move(displayName)) {}

X11ControlShortcut::~X11ControlShortcut() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

Expected<void, KeystrokeError> X11ControlShortcut::connect() {
    // Repeat calls reuse the open display; a display without XTest is closed again, so the next
    // call starts afresh.
    if (display_ != nullptr) {
        return {};
    }
    display_ = XOpenDisplay(displayName_.isEmpty() ? nullptr : displayName_.constData());
    if (display_ == nullptr) {
        return Unexpected{KeystrokeError{QStringLiteral("Cannot open the X display")}};
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return Unexpected{KeystrokeError{QStringLiteral("The X server has no XTest extension")}};
    }
    return {};
}

Expected<void, KeystrokeError> X11ControlShortcut::send(char letter) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    // Latin-1 keysyms of the letters are their character codes.
    const KeyCode key = letter >= 'a' && letter <= 'z'
                            ? XKeysymToKeycode(display_, static_cast<KeySym>(letter))
                            : 0;
    if (control == 0 || key == 0) {
        return Unexpected{KeystrokeError{QStringLiteral("The keyboard map has no Control or %1 key")
                                             .arg(QChar::fromLatin1(letter).toUpper())}};
    }
    releaseModifiersOtherThanControl();
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    // Returns only after the server has processed the fake events.
    XSync(display_, False);
    return {};
}

// Shift, Alt, Super, AltGr... The user lets go of the key later; that second release changes
// nothing.
void X11ControlShortcut::releaseModifiersOtherThanControl() {
    std::array<char, 32> keys{};
    // Fills 32 bytes, one bit per keycode from 0 to 255: key 50 is byte 6, bit 2.
    XQueryKeymap(display_, keys.data());
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr) {
        return;
    }
    // The modifier map holds 8 rows of max_keypermod keycodes, unused slots being 0. Control is
    // skipped because send presses it anyway, and Lock is left untouched.
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == ControlMapIndex || modifier == LockMapIndex) {
            continue;
        }
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode key = map->modifiermap[modifier * map->max_keypermod + i];
            if (key != 0 && (keys[key / 8] & (1 << (key % 8))) != 0) {
                XTestFakeKeyEvent(display_, key, False, CurrentTime);
            }
        }
    }
    XFreeModifiermap(map);
}

} // namespace quillo::app
