/*
 * Picks one implementation per platform concern from what the desktop session offers, trying them
 * in a fixed order of preference and logging the one chosen. Keys, the paste keystroke and the
 * clipboard are chosen independently, though the paste and clipboard paths can share the
 * RemoteDesktop portal session.
 */
#include "app/Platform/Backends.hpp"

#include "app/Platform/Clipboard/DataControlClipboard.hpp"
#include "app/Platform/Clipboard/PortalClipboard.hpp"
#include "app/Platform/Clipboard/QtClipboard.hpp"
#include "app/Platform/Keys/EvdevKeyEventTap.hpp"
#include "app/Platform/Keys/KeyAccessCheck.hpp"
#include "app/Platform/Keys/PortalKeyEventTap.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/Platform/Paste/PortalPasteKeystroke.hpp"
#include "app/Platform/Paste/UinputPasteKeystroke.hpp"
#include "app/Platform/Paste/VirtualKeyboardPasteKeystroke.hpp"
#include "app/Platform/Paste/X11PasteKeystroke.hpp"
#include "app/Platform/Portals/RemoteDesktopSession.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QGuiApplication>
#include <QString>
#include <QtDebug>

#include <unistd.h>

namespace quillo::app {

std::unique_ptr<KeyEventTap> makeKeyEventTap(std::function<HotkeyKeys()> hotkey) {
    // Without evdev the session is taken to be X11, which XInput2 covers.
    if (!KeyEventTap::sessionUsesEvdev()) {
        qInfo("Quillo: hotkey through X11 (XInput2)");
        return std::make_unique<X11KeyEventTap>();
    }
    // The portal is used only when no keyboard device is readable and the desktop offers it;
    // otherwise evdev is chosen even if its devices are unreadable.
    if (!KeyAccessCheck::canReadInputDevices() &&
        DesktopSession::current().hasPortal(QStringLiteral("GlobalShortcuts"))) {
        qInfo("Quillo: no keyboard device is readable; hotkey through the desktop's shortcut "
              "portal");
        return std::make_unique<PortalKeyEventTap>(std::move(hotkey));
    }
    qInfo("Quillo: hotkey through the keyboards under /dev/input (evdev)");
    return std::make_unique<EvdevKeyEventTap>();
}

std::unique_ptr<PasteKeystroke> makePasteKeystroke() {
    // XTest needs both Qt on xcb and a session that is not Wayland; an X client under XWayland
    // goes on to the Wayland paths.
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
    // The portal is used only when its session needs the keyboard; the lambda is a fallback that
    // yields a uinput keyboard when /dev/uinput is writable, or null otherwise.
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
    // The uinput keyboard is returned whether or not /dev/uinput is writable; only the log message
    // differs.
    if (::access("/dev/uinput", W_OK) == 0) {
        qInfo("Quillo: paste keystroke through a uinput keyboard");
    } else {
        qWarning("Quillo cannot press Ctrl+V on this desktop: the compositor offers no virtual "
                 "keyboard, the desktop no RemoteDesktop portal, and /dev/uinput is not "
                 "writable. Dictated text is left on the clipboard for you to paste.");
    }
    return std::make_unique<UinputPasteKeystroke>();
}

std::unique_ptr<Clipboard> makeClipboard() {
    if (DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
        const auto wayland = WaylandConnection::shared();
        if (auto clipboard = DataControlClipboard::create(wayland)) {
            // The log names the ext protocol whenever the compositor offers it, and the wlr one
            // otherwise.
            qInfo("Quillo: clipboard through the compositor's data-control protocol (%s)",
                  wayland->offers("ext_data_control_manager_v1") ? "ext_data_control_manager_v1"
                                                                 : "zwlr_data_control_manager_v1");
            return clipboard;
        }
        if (auto session = RemoteDesktopSession::shared(); session && session->needs().clipboard) {
            qInfo("Quillo: clipboard through the desktop's RemoteDesktop portal");
            return std::make_unique<PortalClipboard>(std::move(session));
        }
        // Reached when neither data-control nor the portal clipboard is available.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            // The desktop's XWayland hands the X selection on to Wayland applications, and an
            // X client owns the selection without having focus.
            qInfo("Quillo: clipboard through XWayland");
        } else {
            qWarning("Quillo: this compositor offers no data-control protocol and the desktop no "
                     "clipboard portal; Quillo can set the clipboard only while one of its "
                     "windows has focus");
        }
    }
    // Qt's clipboard serves X11 sessions and is the last resort on Wayland.
    return std::make_unique<QtClipboard>();
}

} // namespace quillo::app
