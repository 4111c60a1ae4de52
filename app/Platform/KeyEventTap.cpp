#include "app/Platform/KeyEventTap.hpp"

#include "app/Platform/EvdevKeyEventTap.hpp"
#include "app/Platform/X11KeyEventTap.hpp"

#include <QString>

#include <cstdlib>

namespace quillo::app {

bool KeyEventTap::sessionUsesEvdev() {
    // Under Wayland an X server (XWayland) sees only the keys of its own windows.
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr ||
                         QString::fromLocal8Bit(std::getenv("XDG_SESSION_TYPE")) == "wayland";
    return wayland || std::getenv("DISPLAY") == nullptr;
}

std::unique_ptr<KeyEventTap> KeyEventTap::createForSession() {
    if (sessionUsesEvdev()) {
        return std::make_unique<EvdevKeyEventTap>();
    }
    return std::make_unique<X11KeyEventTap>();
}

} // namespace quillo::app
