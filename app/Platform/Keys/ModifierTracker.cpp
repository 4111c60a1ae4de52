/*
 * Translates per-device key transitions into KeyEvents while keeping a set of (device, modifier
 * key) pairs. The flags on every event are the union over all devices, so releasing left Shift
 * while right Shift, or another keyboard's Shift, is still held keeps ShiftFlag set.
 */
#include "app/Platform/Keys/ModifierTracker.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>

namespace quillo::app {

namespace {

ModifierFlags flagOf(int keyCode) {
    switch (keyCode) {
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return ShiftFlag;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return ControlFlag;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return AltFlag;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return SuperFlag;
    case KEY_CAPSLOCK:
        return CapsLockFlag;
    case KEY_FN:
        return FnFlag;
    default:
        return 0;
    }
}

} // namespace

bool ModifierTracker::isModifierKey(int keyCode) {
    return flagOf(keyCode) != 0;
}

ModifierFlags ModifierTracker::flags() const {
    ModifierFlags result = 0;
    // The flags are recomputed from the set on each call, so they can't drift from the held keys.
    for (const auto& [device, key] : held_) {
        result |= flagOf(key);
    }
    return result;
}

std::optional<KeyEvent> ModifierTracker::translate(int device, int keyCode, Action action) {
    if (!isModifierKey(keyCode)) {
        const auto type =
            action == Action::Release ? KeyEvent::Type::KeyUp : KeyEvent::Type::KeyDown;
        return KeyEvent{type, keyCode, flags()};
    }
    // Modifiers report changes only: their auto-repeat and a second press are no news.
    if (action == Action::Repeat) {
        return std::nullopt;
    }
    // emplace fails for a pair already held, so a second press of the same key on the same device
    // yields no event.
    if (action == Action::Press && !held_.emplace(device, keyCode).second) {
        return std::nullopt;
    }
    if (action == Action::Release) {
        held_.erase({device, keyCode});
    }
    return KeyEvent{KeyEvent::Type::FlagsChanged, keyCode, flags()};
}

std::vector<KeyEvent> ModifierTracker::resync(int device, const std::vector<int>& heldKeys) {
    std::vector<KeyEvent> changes;
    std::vector<int> before;
    for (const auto& [heldDevice, key] : held_) {
        if (heldDevice == device) {
            before.push_back(key);
        }
    }
    // Releases are emitted before presses, and each event carries the flags right after its own
    // change. Example: held {LeftShift} and heldKeys {LeftCtrl} give FlagsChanged for LeftShift
    // with flags 0, then one for LeftCtrl with ControlFlag.
    for (int key : before) {
        if (std::find(heldKeys.begin(), heldKeys.end(), key) == heldKeys.end()) {
            held_.erase({device, key});
            changes.push_back({KeyEvent::Type::FlagsChanged, key, flags()});
        }
    }
    for (int key : heldKeys) {
        if (isModifierKey(key) && held_.emplace(device, key).second) {
            changes.push_back({KeyEvent::Type::FlagsChanged, key, flags()});
        }
    }
    return changes;
}

} // namespace quillo::app
