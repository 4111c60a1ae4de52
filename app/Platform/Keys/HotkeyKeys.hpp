#pragma once

#include "app/Platform/Keys/KeyEvent.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace quillo::app {

// The Linux keys behind a stored hotkey code (the settings' virtual key code, 58 = left
// Option): Option is Alt, Command is Super, Control is Ctrl,
// Shift is Shift, Caps Lock and fn themselves. Both keys of a pair trigger the hotkey.
struct HotkeyKeys {
    std::array<int, 2> keyCodes{}; // 0 = unused slot
    ModifierFlags flag = 0;        // the modifier this key sets; 0 for an unknown code
    ModifierFlags blockers = 0;    // other modifiers that make a press part of a chord

    static HotkeyKeys forKeyCode(std::uint16_t virtualKeyCode);

    // The stored code for a pressed Linux key (an evdev code), when the key can be a hotkey:
    // the left and right Alt, Ctrl, Shift and Super keys and Fn. Caps Lock is not offered.
    static std::optional<std::uint16_t> storedCodeFor(int linuxKeyCode);

    bool matches(int keyCode) const {
        return keyCode != 0 && (keyCode == keyCodes[0] || keyCode == keyCodes[1]);
    }
};

} // namespace quillo::app
