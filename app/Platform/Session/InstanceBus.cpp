/*
 * Keeps one running instance per session bus. claim tries to own serviceName without queueing and,
 * on success, exports this object's scriptable slots at objectPath. requestToggle, called from a
 * second process, invokes ToggleDictation on that object, which re-emits the call as
 * toggleRequested. The destructor releases the name and the object only if this instance's claim
 * succeeded.
 */
#include "app/Platform/Session/InstanceBus.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace quillo::app {

InstanceBus::InstanceBus(QObject* parent) : QObject(parent) {}

InstanceBus::~InstanceBus() {
    // registered_ is set only on Primary, so an instance that lost the claim never unregisters a
    // name that another process owns.
    if (registered_) {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QString::fromLatin1(objectPath));
        bus.unregisterService(QString::fromLatin1(serviceName));
    }
}

InstanceBus::Claim InstanceBus::claim() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return Claim::NoBus;
    }
    const QString name = QString::fromLatin1(serviceName);
    // Without queueing or replacement: the name is ours only if nobody holds it.
    const auto reply =
        bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    // An invalid reply, such as a bus error, is treated the same as a name already held.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        return Claim::AlreadyRunning;
    }
    // ExportScriptableSlots exports only Q_SCRIPTABLE slots, which here means ToggleDictation.
    bus.registerObject(QString::fromLatin1(objectPath), this,
                       QDBusConnection::ExportScriptableSlots);
    registered_ = true;
    return Claim::Primary;
}

bool InstanceBus::requestToggle(QString* error) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *error = QStringLiteral("There is no D-Bus session bus to reach Quillo through.");
        return false;
    }
    auto call = QDBusMessage::createMethodCall(
        QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
        QString::fromLatin1(serviceName), QStringLiteral("ToggleDictation"));
    // The call blocks for up to 5000 ms. An error reply, such as no owner of the name or a
    // timeout, returns false with the bus's message.
    const auto reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        *error = reply.errorMessage();
        return false;
    }
    return true;
}

void InstanceBus::ToggleDictation() {
    // The D-Bus call becomes a plain Qt signal, so whatever listens to toggleRequested needs no
    // D-Bus code.
    emit toggleRequested();
}

} // namespace quillo::app
