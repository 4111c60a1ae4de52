#include "app/Platform/Clipboard/Clipboard.hpp"

#include "app/Platform/Clipboard/DataControlClipboard.hpp"
#include "app/Platform/Clipboard/PortalClipboard.hpp"
#include "app/Platform/Clipboard/QtClipboard.hpp"
#include "app/Platform/Portals/RemoteDesktopSession.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QtDebug>

namespace quillo::app {

std::unique_ptr<Clipboard> Clipboard::createForSession() {
    if (DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
        const auto wayland = WaylandConnection::shared();
        if (auto clipboard = DataControlClipboard::create(wayland)) {
            qInfo("Quillo: clipboard through the compositor's data-control protocol (%s)",
                  wayland->offers("ext_data_control_manager_v1") ? "ext_data_control_manager_v1"
                                                                 : "zwlr_data_control_manager_v1");
            return clipboard;
        }
        if (auto session = RemoteDesktopSession::shared(); session && session->needs().clipboard) {
            qInfo("Quillo: clipboard through the desktop's RemoteDesktop portal");
            return std::make_unique<PortalClipboard>(std::move(session));
        }
        qWarning("Quillo: this compositor offers no data-control protocol and the desktop no "
                 "clipboard portal; Quillo can set the clipboard only while one of its windows "
                 "has focus");
    }
    return std::make_unique<QtClipboard>();
}

Clipboard& Clipboard::forSession() {
    static const std::unique_ptr<Clipboard> instance = createForSession();
    return *instance;
}

} // namespace quillo::app
