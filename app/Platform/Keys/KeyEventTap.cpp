#include "app/Platform/Keys/KeyEventTap.hpp"

#include <QString>

#include <cstdlib>

namespace quillo::app {

bool KeyEventTap::sessionUsesEvdev() {
    // Under Wayland an X server (XWayland) sees only the keys of its own windows.
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr ||
                         QString::fromLocal8Bit(std::getenv("XDG_SESSION_TYPE")) == "wayland";
    return wayland || std::getenv("DISPLAY") == nullptr;
}

} // namespace quillo::app
