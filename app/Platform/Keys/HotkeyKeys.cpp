#include "app/Platform/Keys/HotkeyKeys.hpp"

#include <linux/input-event-codes.h>

namespace quillo::app {

namespace {

constexpr ModifierFlags chordModifiers = ShiftFlag | ControlFlag | AltFlag | SuperFlag;

HotkeyKeys pair(int left, int right, ModifierFlags flag) {
    return {{left, right}, flag, chordModifiers & ~flag};
}

} // namespace

HotkeyKeys HotkeyKeys::forKeyCode(std::uint16_t virtualKeyCode) {
    switch (virtualKeyCode) {
    case 54:
    case 55:
        return pair(KEY_LEFTMETA, KEY_RIGHTMETA, SuperFlag);
    case 56:
    case 60:
        return pair(KEY_LEFTSHIFT, KEY_RIGHTSHIFT, ShiftFlag);
    case 58:
    case 61:
        return pair(KEY_LEFTALT, KEY_RIGHTALT, AltFlag);
    case 59:
    case 62:
        return pair(KEY_LEFTCTRL, KEY_RIGHTCTRL, ControlFlag);
    case 57:
        return {{KEY_CAPSLOCK, 0}, CapsLockFlag, chordModifiers};
    case 63:
        return {{KEY_FN, 0}, FnFlag, chordModifiers};
    default:
        return {};
    }
}

std::optional<std::uint16_t> HotkeyKeys::storedCodeFor(int linuxKeyCode) {
    switch (linuxKeyCode) {
    case KEY_LEFTALT:
        return 58;
    case KEY_RIGHTALT:
        return 61;
    case KEY_LEFTCTRL:
        return 59;
    case KEY_RIGHTCTRL:
        return 62;
    case KEY_LEFTSHIFT:
        return 56;
    case KEY_RIGHTSHIFT:
        return 60;
    case KEY_LEFTMETA:
        return 55;
    case KEY_RIGHTMETA:
        return 54;
    case KEY_FN:
        return 63;
    default:
        return std::nullopt;
    }
}

} // namespace quillo::app
