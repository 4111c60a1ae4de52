#include "app/Platform/KeyEventTap.hpp"

#include "app/Platform/DesktopSession.hpp"
#include "app/Platform/EvdevKeyEventTap.hpp"
#include "app/Platform/PortalKeyEventTap.hpp"
#include "app/Platform/X11KeyEventTap.hpp"

#include <QDir>
#include <QtDebug>

#include <unistd.h>

#include <cstdlib>

namespace quillo::app {

namespace {

bool anyInputDeviceReadable() {
    const QDir input(QStringLiteral("/dev/input"));
    for (const QString& name : input.entryList({QStringLiteral("event*")}, QDir::System)) {
        if (::access(input.filePath(name).toLocal8Bit().constData(), R_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<KeyEventTap> KeyEventTap::createForSession(std::function<HotkeyKeys()> hotkey) {
    const DesktopSession& session = DesktopSession::current();
    // Under Wayland an X server (XWayland) sees only the keys of its own windows.
    if (session.kind != DesktopSession::Kind::Wayland && std::getenv("DISPLAY") != nullptr) {
        qInfo("Quillo: hotkey through X11 (XInput2)");
        return std::make_unique<X11KeyEventTap>();
    }
    if (!anyInputDeviceReadable() && session.hasPortal(QStringLiteral("GlobalShortcuts"))) {
        qInfo("Quillo: no keyboard device is readable; hotkey through the desktop's shortcut "
              "portal");
        return std::make_unique<PortalKeyEventTap>(std::move(hotkey));
    }
    qInfo("Quillo: hotkey through the keyboards under /dev/input (evdev)");
    return std::make_unique<EvdevKeyEventTap>();
}

} // namespace quillo::app
