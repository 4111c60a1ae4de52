#pragma once

#include <cstdint>

namespace quillo::app {

// Which modifiers are down, derived from the tracked keys of both sides. Caps Lock and fn
// report the key being held (not the lock state), so their release is seen like any other.
enum ModifierFlag : std::uint32_t {
    ShiftFlag = 1U << 0,
    ControlFlag = 1U << 1,
    AltFlag = 1U << 2,
    SuperFlag = 1U << 3,
    CapsLockFlag = 1U << 4,
    FnFlag = 1U << 5,
};
using ModifierFlags = std::uint32_t;

// One keyboard event as the hotkey logic sees it. Modifier keys produce FlagsChanged (with the
// flags after the change), every other key KeyDown (also for auto-repeat) and KeyUp.
struct KeyEvent {
    enum class Type { KeyDown, KeyUp, FlagsChanged };

    Type type = Type::KeyDown;
    int keyCode = 0; // Linux input key code (KEY_*)
    ModifierFlags flags = 0;
};

// What the tap should do with the event: let it reach the focused application or drop it.
enum class TapVerdict { Pass, Drop };

} // namespace quillo::app
