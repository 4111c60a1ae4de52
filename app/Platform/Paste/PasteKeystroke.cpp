#include "app/Platform/Paste/PasteKeystroke.hpp"

#include "app/Platform/Paste/PortalPasteKeystroke.hpp"
#include "app/Platform/Paste/UinputPasteKeystroke.hpp"
#include "app/Platform/Paste/VirtualKeyboardPasteKeystroke.hpp"
#include "app/Platform/Paste/X11PasteKeystroke.hpp"
#include "app/Platform/Portals/RemoteDesktopSession.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QGuiApplication>
#include <QtDebug>

#include <unistd.h>

namespace quillo::app {

std::unique_ptr<PasteKeystroke> PasteKeystroke::createForSession() {
    if (QGuiApplication::platformName() == QLatin1String("xcb") &&
        DesktopSession::current().kind != DesktopSession::Kind::Wayland) {
        qInfo("Quillo: paste keystroke through XTest");
        return std::make_unique<X11PasteKeystroke>();
    }
    if (DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
        if (auto keyboard = VirtualKeyboardPasteKeystroke::create(WaylandConnection::shared())) {
            qInfo("Quillo: paste keystroke through the compositor's virtual-keyboard protocol");
            return keyboard;
        }
    }
    if (auto session = RemoteDesktopSession::shared(); session && session->needs().keyboard) {
        qInfo("Quillo: paste keystroke through the desktop's RemoteDesktop portal");
        return std::make_unique<PortalPasteKeystroke>(std::move(session), [] {
            std::unique_ptr<PasteKeystroke> uinput;
            if (::access("/dev/uinput", W_OK) == 0) {
                qInfo("Quillo: paste keystroke through a uinput keyboard instead");
                uinput = std::make_unique<UinputPasteKeystroke>();
            }
            return uinput;
        });
    }
    if (::access("/dev/uinput", W_OK) == 0) {
        qInfo("Quillo: paste keystroke through a uinput keyboard");
    } else {
        qWarning("Quillo cannot press Ctrl+V on this desktop: the compositor offers no virtual "
                 "keyboard, the desktop no RemoteDesktop portal, and /dev/uinput is not "
                 "writable. Dictated text is left on the clipboard for you to paste.");
    }
    return std::make_unique<UinputPasteKeystroke>();
}

Expected<void, PasteKeystrokeError> PasteKeystroke::type(const QString&) {
    return Unexpected{
        PasteKeystrokeError{QStringLiteral("This keyboard backend cannot type text")}};
}

} // namespace quillo::app
