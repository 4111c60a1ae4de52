#include "app/Platform/X11PasteKeystroke.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace quillo::app {

X11PasteKeystroke::X11PasteKeystroke(QByteArray displayName)
    : displayName_(std::move(displayName)) {}

X11PasteKeystroke::~X11PasteKeystroke() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::connect() {
    if (display_ != nullptr) {
        return {};
    }
    display_ = XOpenDisplay(displayName_.isEmpty() ? nullptr : displayName_.constData());
    if (display_ == nullptr) {
        return Unexpected{PasteKeystrokeError{QStringLiteral("Cannot open the X display")}};
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return Unexpected{
            PasteKeystrokeError{QStringLiteral("The X server has no XTest extension")}};
    }
    return {};
}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::send() {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    if (control == 0 || v == 0) {
        return Unexpected{
            PasteKeystrokeError{QStringLiteral("The keyboard map has no Control or V key")}};
    }

    // Release whatever modifier is down except Control (Shift, Alt, Super, AltGr...). The user
    // lets go of the key later; that second release changes nothing.
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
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
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, v, True, CurrentTime);
    XTestFakeKeyEvent(display_, v, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XSync(display_, False);
    return {};
}

} // namespace quillo::app
