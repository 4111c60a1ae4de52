/*
 * Turns a hotkey's key code into a display symbol and a lowercase word; paired codes share the
 * same names.
 */
#include "app/Models/HotkeyConfig.hpp"

namespace quillo::app {

namespace {

struct KeyNames {
    const char* symbol;
    const char* label;
};

KeyNames namesFor(std::uint16_t keyCode) {
    switch (keyCode) {
    case 54:
    case 55:
        return {"⌘", "command"};
    case 56:
    case 60:
        return {"⇧", "shift"};
    case 57:
        return {"⇪", "caps"};
    case 58:
    case 61:
        return {"⌥", "option"};
    case 59:
    case 62:
        return {"⌃", "control"};
    case 63:
        return {"fn", "fn"};
    // Any code outside the list shows as "?" and "key" rather than failing.
    default:
        return {"?", "key"};
    }
}

} // namespace

QString HotkeyConfig::symbol() const {
    return QString::fromUtf8(namesFor(keyCode).symbol);
}

QString HotkeyConfig::label() const {
    return QString::fromUtf8(namesFor(keyCode).label);
}

} // namespace quillo::app
