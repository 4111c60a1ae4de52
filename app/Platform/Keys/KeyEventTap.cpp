#include "app/Platform/Keys/KeyEventTap.hpp"

#include "app/Platform/Keys/EvdevKeyEventTap.hpp"
#include "app/Platform/Keys/KeyAccessCheck.hpp"
#include "app/Platform/Keys/PortalKeyEventTap.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/Platform/Session/DesktopSession.hpp"

#include <QString>
#include <QtDebug>

#include <cstdlib>

namespace quillo::app {

bool KeyEventTap::sessionUsesEvdev() {
    // Under Wayland an X server (XWayland) sees only the keys of its own windows.
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr ||
                         QString::fromLocal8Bit(std::getenv("XDG_SESSION_TYPE")) == "wayland";
    return wayland || std::getenv("DISPLAY") == nullptr;
}

std::unique_ptr<KeyEventTap> KeyEventTap::createForSession(std::function<HotkeyKeys()> hotkey) {
    if (!sessionUsesEvdev()) {
        qInfo("Quillo: hotkey through X11 (XInput2)");
        return std::make_unique<X11KeyEventTap>();
    }
    if (!KeyAccessCheck::canReadInputDevices() &&
        DesktopSession::current().hasPortal(QStringLiteral("GlobalShortcuts"))) {
        qInfo("Quillo: no keyboard device is readable; hotkey through the desktop's shortcut "
              "portal");
        return std::make_unique<PortalKeyEventTap>(std::move(hotkey));
    }
    qInfo("Quillo: hotkey through the keyboards under /dev/input (evdev)");
    return std::make_unique<EvdevKeyEventTap>();
}

} // namespace quillo::app
