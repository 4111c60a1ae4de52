/*
 * Opens an X connection only when the server offers XTest, and fakes key releases for modifiers
 * the server's keymap shows as down; callers open first and pass the returned display to the
 * releases.
 */
#include "app/Platform/Paste/X11TestKeyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>

namespace quillo::app::X11TestKeyboard {

Expected<_XDisplay*, QString> open(const QByteArray& displayName) {
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (display == nullptr) {
        return Unexpected{QStringLiteral("Cannot open the X display")};
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return Unexpected{QStringLiteral("The X server has no XTest extension")};
    }
    return display;
}

void releaseHeldModifiers(_XDisplay* display, bool keepControl) {
    // XQueryKeymap fills 256 bits, one per keycode, so keycode 64 is bit 0 of byte 8.
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return;
    }
    // The mapping has eight modifier rows, each max_keypermod keycodes wide; a zero entry is an
    // unused slot.
    for (int modifier = 0; modifier < 8; ++modifier) {
        if ((keepControl && modifier == ControlMapIndex) || modifier == LockMapIndex) {
            continue;
        }
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode key = map->modifiermap[modifier * map->max_keypermod + i];
            if (key != 0 && (keys[key / 8] & (1 << (key % 8))) != 0) {
                XTestFakeKeyEvent(display, key, False, CurrentTime);
            }
        }
    }
    XFreeModifiermap(map);
}

} // namespace quillo::app::X11TestKeyboard
