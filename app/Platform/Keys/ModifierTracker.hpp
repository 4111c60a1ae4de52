#pragma once

#include "app/Platform/Keys/KeyEvent.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quillo::app {

// Turns raw key transitions from one or more keyboards into KeyEvents, keeping the set of held
// modifier keys per device so that the flags describe all keyboards together.
class ModifierTracker {
public:
    enum class Action { Release, Press, Repeat };

    static bool isModifierKey(int keyCode);

    std::optional<KeyEvent> translate(int device, int keyCode, Action action);

    // Replaces what a device is known to hold (after its events were lost) and returns one
    // FlagsChanged event for every modifier key whose state changed.
    std::vector<KeyEvent> resync(int device, const std::vector<int>& heldKeys);
    void reset() { held_.clear(); }
    ModifierFlags flags() const;

private:
    std::set<std::pair<int, int>> held_; // (device, modifier key code)
};

} // namespace quillo::app
