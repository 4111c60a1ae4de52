/*
 * Drives the GlobalShortcuts portal through a PortalSession. start() asks for a session, and its
 * callback subscribes to Activated and Deactivated and binds the two shortcuts. Once the bind
 * reply arrives, those signals become synthetic FlagsChanged presses and releases of the
 * configured hotkey, plus a Space tap for hands-free. Any session error goes to fail(), which
 * stops the tap, keeps the reason and notifies the failure handler. The hotkey is read from the
 * provider at each event, so a changed setting applies without rebinding.
 */
#include "app/Platform/Keys/PortalKeyEventTap.hpp"

#include "app/Platform/Portals/PortalSignal.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QtDebug>

#include <linux/input-event-codes.h>

namespace {

// One shortcut in the portal's a(sa{sv}) lists: its id and properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Marshalled as a D-Bus struct (sa{sv}), matching one element of the portal's shortcut lists.
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace quillo::app {

namespace {

const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

} // namespace

PortalKeyEventTap::PortalKeyEventTap(HotkeyProvider hotkey, QDBusConnection bus)
    : hotkey_(std::move(hotkey)), bus_(std::move(bus)),
      session_(bus_, shortcutsInterface, QStringLiteral("quillo"), QStringLiteral("quillo_session"),
               {QStringLiteral("the shortcut was declined in the desktop's dialog"),
                QStringLiteral("the desktop's shortcut portal refused the shortcut"),
                QStringLiteral("the desktop's shortcut portal is not available (%1)"),
                QStringLiteral("the shortcut portal opened no session")},
               [this](const QString& why) { fail(why); }) {
    // Registering both the element and the list lets shortcuts be sent as an a(sa{sv}) argument
    // and be read back with qdbus_cast.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalKeyEventTap::~PortalKeyEventTap() {
    stop();
}

bool PortalKeyEventTap::start(Handler handler) {
    if (running_) {
        return true;
    }
    if (!bus_.isConnected()) {
        failure_ = QStringLiteral("no session bus to reach the desktop's shortcut portal");
        return false;
    }
    handler_ = std::move(handler);
    running_ = true;
    failure_.clear();
    // running_ is true before the portal answers, but bound_ stays false until BindShortcuts
    // replies, so no earlier signal is acted on.
    session_.create([this] { bindShortcuts(); });
    return true;
}

void PortalKeyEventTap::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    bound_ = false;
    locked_ = false;
    // bound_ is cleared first, so any signal that still arrives is dropped by the bound_ check in
    // activated and deactivated.
    listen(false);
    session_.close();
}

void PortalKeyEventTap::listen(bool on) {
    listenToPortal(bus_, PortalRequest::portalPath, shortcutsInterface, "Activated", this,
                   SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)), on);
    listenToPortal(bus_, PortalRequest::portalPath, shortcutsInterface, "Deactivated", this,
                   SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)), on);
}

void PortalKeyEventTap::bindShortcuts() {
    const QList<PortalShortcut> shortcuts{
        {holdShortcut, {{"description", QStringLiteral("Hold to dictate")}}},
        {handsFreeShortcut,
         {{"description", QStringLiteral("Start or stop hands-free dictation")}}},
    };
    // Subscribing before the request leaves no gap between the bind reply and the first signal.
    listen(true);
    session_.request(
        "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_.handle())), QVariant::fromValue(shortcuts),
         QString(), QVariantMap{}},
        [this](const QVariantMap& results) {
            bound_ = true;
            QStringList triggers;
            for (const PortalShortcut& shortcut :
                 qdbus_cast<QList<PortalShortcut>>(results.value("shortcuts"))) {
                triggers << QStringLiteral("%1: %2").arg(
                    shortcut.id, shortcut.properties.value("trigger_description").toString());
            }
            qInfo().noquote() << "Quillo: hotkey through the desktop's shortcut portal"
                              << (triggers.isEmpty() ? QString() : triggers.join(", "));
        });
}

void PortalKeyEventTap::fail(const QString& why) {
    qWarning().noquote() << "Quillo: no hotkey through the shortcut portal:" << why;
    stop();
    // stop() leaves failure_ untouched, so setting it afterwards keeps the reason for failure().
    failure_ = why;
    reportFailure(why);
}

void PortalKeyEventTap::activated(const QDBusObjectPath& session, const QString& shortcut,
                                  qulonglong /*timestamp*/, const QVariantMap& /*options*/) {
    // Signals from other sessions on the same interface are ignored by comparing the session path
    // with this session's handle.
    if (!bound_ || session.path() != session_.handle()) {
        return;
    }
    if (shortcut == QLatin1String(holdShortcut)) {
        press();
    } else if (shortcut == QLatin1String(handsFreeShortcut)) {
        // Trace when not locked: press() sends the hotkey down, then a Space down and up with the
        // hotkey's flag, and locked_ becomes true only if the handler drops that Space. When
        // pressed again while locked, press() unlocks and no Space follows, so the hotkey logic
        // sees just a press, which stops it.
        const bool wasLocked = locked_;
        press();
        if (!wasLocked) {
            const HotkeyKeys keys = hotkey_();
            KeyEvent space{KeyEvent::Type::KeyDown, KEY_SPACE, keys.flag};
            locked_ = handler_(space) == TapVerdict::Drop;
            handler_({KeyEvent::Type::KeyUp, KEY_SPACE, keys.flag});
        }
    }
}

void PortalKeyEventTap::deactivated(const QDBusObjectPath& session, const QString& shortcut,
                                    qulonglong /*timestamp*/, const QVariantMap& /*options*/) {
    if (!bound_ || session.path() != session_.handle()) {
        return;
    }
    if (shortcut == QLatin1String(holdShortcut) || shortcut == QLatin1String(handsFreeShortcut)) {
        release();
    }
}

void PortalKeyEventTap::press() {
    const HotkeyKeys keys = hotkey_();
    locked_ = false; // a press while locked stops the hands-free dictation
    // Only the first key code of the pair is sent, with the flag set so the hotkey reads as held.
    handler_({KeyEvent::Type::FlagsChanged, keys.keyCodes[0], keys.flag});
}

void PortalKeyEventTap::release() {
    const HotkeyKeys keys = hotkey_();
    // Flags 0 reports the modifier as released.
    handler_({KeyEvent::Type::FlagsChanged, keys.keyCodes[0], 0});
}

} // namespace quillo::app
