/*
 * Picks the clipboard backend once per process: data-control on a Wayland session when the
 * compositor offers it, Qt's clipboard otherwise.
 */
#include "app/Platform/Clipboard.hpp"

#include "app/Platform/DataControlClipboard.hpp"
#include "app/Platform/DesktopSession.hpp"
#include "app/Platform/QtClipboard.hpp"
#include "app/Platform/WaylandConnection.hpp"

#include <QtDebug>

namespace quillo::app {

std::unique_ptr<Clipboard> Clipboard::createForSession() {
    if (DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
        if (auto clipboard = DataControlClipboard::create(WaylandConnection::shared())) {
            qInfo("Quillo: clipboard through the compositor's data-control protocol");
            return clipboard;
        }
        qWarning("Quillo: this compositor offers no data-control protocol; Quillo can set the "
                 "clipboard only while one of its windows has focus");
    }
    return std::make_unique<QtClipboard>();
}

Clipboard& Clipboard::forSession() {
    // A function-local static: built on first call, initialised once even with concurrent callers,
    // and kept until exit.
    static const std::unique_ptr<Clipboard> instance = createForSession();
    return *instance;
}

} // namespace quillo::app
