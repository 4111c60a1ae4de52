#include "app/State/HotkeyConfig.hpp"

namespace quillo::app {

namespace {

struct KeyNames {
    const char* symbol;
    const char* label;
};

// Linux names, as printed on PC keyboards: the key cap (and the status line) names the side,
// the lower-case label names the pair.
KeyNames namesFor(std::uint16_t keyCode) {
    switch (keyCode) {
    case 54:
        return {"Right Super", "super"};
    case 55:
        return {"Left Super", "super"};
    case 56:
        return {"Left Shift", "shift"};
    case 60:
        return {"Right Shift", "shift"};
    case 57:
        return {"Caps Lock", "caps lock"};
    case 58:
        return {"Left Alt", "alt"};
    case 61:
        return {"Right Alt", "alt"};
    case 59:
        return {"Left Ctrl", "ctrl"};
    case 62:
        return {"Right Ctrl", "ctrl"};
    case 63:
        return {"Fn", "fn"};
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
