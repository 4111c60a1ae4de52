#pragma once

#include <QDBusConnection>
#include <QString>

class QObject;

namespace quillo::app {

// Connects (or, with `on` false, disconnects) the receiver's slot to a signal that the desktop's
// portal sends from the object at `path`. Connecting to the portal's service name lets only its
// owner's signals through, so no other client can speak in the portal's place.
void listenToPortal(QDBusConnection& bus, const QString& path, const QString& interface,
                    const QString& signal, QObject* receiver, const char* slot, bool on);

} // namespace quillo::app
