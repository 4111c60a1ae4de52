/*
 * Connects or disconnects a slot to a portal signal, and always names the portal's service, so
 * calling again with `on` false undoes an earlier connection made with the same arguments.
 */
#include "app/Platform/Portals/PortalSignal.hpp"

#include "app/Platform/Portals/PortalRequest.hpp"

namespace quillo::app {

void listenToPortal(QDBusConnection& bus, const QString& path, const QString& interface,
                    const QString& signal, QObject* receiver, const char* slot, bool on) {
    if (on) {
        bus.connect(PortalRequest::portalService, path, interface, signal, receiver, slot);
    } else {
        // The disconnect must repeat the same arguments as the earlier connect, or the earlier
        // connection stays in place.
        bus.disconnect(PortalRequest::portalService, path, interface, signal, receiver, slot);
    }
}

} // namespace quillo::app
