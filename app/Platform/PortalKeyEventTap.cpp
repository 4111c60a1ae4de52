/*
 * Turns the desktop's GlobalShortcuts portal into the key events the handler already understands.
 * start() opens a portal session; its granted answer leads to BindShortcuts, and each step goes
 * through request(), which keeps one outstanding request path and one answer callback. Once bound,
 * Activated and Deactivated signals for this session become press() and release(), a fake hotkey
 * modifier going down and up, plus a synthetic Space for hands-free mode. Any failure goes through
 * fail(), which stops the tap, closes the portal session and keeps the reason.
 */
#include "app/Platform/PortalKeyEventTap.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QtDebug>

#include <linux/input-event-codes.h>

namespace {

// One shortcut in the portal's a(sa{sv}) lists: its id and properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Writes the D-Bus struct (sa{sv}) that the portal's shortcut lists are arrays of.
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

// Reads the same struct back, as BindShortcuts returns it in its results.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

} // namespace

// Lets QVariant::fromValue and qdbus_cast carry the struct; its D-Bus signature is registered in
// the constructor.
Q_DECLARE_METATYPE(PortalShortcut)

namespace quillo::app {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A handle (session or request) arrives as an object path or, from some portals, a string.
QString handleText(const QVariant& value) {
    // An object path is tried first; any other handle falls through to its string form.
    if (value.canConvert<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

} // namespace

PortalKeyEventTap::PortalKeyEventTap(HotkeyProvider hotkey, QDBusConnection bus)
    : hotkey_(std::move(hotkey)), bus_(std::move(bus)) {
    // Both the struct and its list must be registered before BindShortcuts can marshal its
    // argument or its results can be cast back.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalKeyEventTap::~PortalKeyEventTap() {
    stop();
}

bool PortalKeyEventTap::start(Handler handler) {
    // A second start keeps the first handler; the one passed now is dropped.
    if (running_) {
        return true;
    }
    if (!bus_.isConnected()) {
        failure_ = QStringLiteral("no session bus to reach the desktop's shortcut portal");
        return false;
    }
    handler_ = std::move(handler);
    // running_ is set before createSession so the asynchronous replies pass their running_ checks.
    running_ = true;
    failure_.clear();
    createSession();
    return true;
}

void PortalKeyEventTap::stop() {
    if (!running_) {
        return;
    }
    // Clearing bound_ stops signal forwarding, and dropping answer_ and the request watch means a
    // late Response runs nothing.
    running_ = false;
    bound_ = false;
    locked_ = false;
    watchRequest(requestPath_, false);
    requestPath_.clear();
    answer_ = nullptr;
    bus_.disconnect(portalService, portalPath, shortcutsInterface, "Activated", this,
                    SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.disconnect(portalService, portalPath, shortcutsInterface, "Deactivated", this,
                    SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    if (!session_.isEmpty()) {
        // The Close call is sent with NoBlock, so stop() does not wait for the portal.
        bus_.call(QDBusMessage::createMethodCall(portalService, session_,
                                                 "org.freedesktop.portal.Session", "Close"),
                  QDBus::NoBlock);
        session_.clear();
    }
}

void PortalKeyEventTap::createSession() {
    // Each request gets a fresh token so its request path differs from the last one. With a count
    // of 3, the request token is quillo3 and the session token quillo_session4.
    const QString token = QStringLiteral("quillo%1").arg(nextToken_++);
    const QVariantMap options{
        {"handle_token", token},
        {"session_handle_token", QStringLiteral("quillo_session%1").arg(nextToken_)}};
    request("CreateSession", {options}, token, [this](const QVariantMap& results) {
        // A granted CreateSession names the new session in its results; it is needed as
        // BindShortcuts' first argument.
        session_ = handleText(results.value("session_handle"));
        if (session_.isEmpty()) {
            fail(QStringLiteral("the shortcut portal opened no session"));
            return;
        }
        bindShortcuts();
    });
}

void PortalKeyEventTap::bindShortcuts() {
    const QString token = QStringLiteral("quillo%1").arg(nextToken_++);
    // Two shortcuts are bound, each with the description the desktop shows in its dialog.
    const QList<PortalShortcut> shortcuts{
        {holdShortcut, {{"description", QStringLiteral("Hold to dictate")}}},
        {handsFreeShortcut,
         {{"description", QStringLiteral("Start or stop hands-free dictation")}}},
    };
    // The signal match covers the whole portal object; activated() and deactivated() ignore
    // everything until bound_ is set and filter by session path.
    bus_.connect(portalService, portalPath, shortcutsInterface, "Activated", this,
                 SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.connect(portalService, portalPath, shortcutsInterface, "Deactivated", this,
                 SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    const QVariantMap options{{"handle_token", token}};
    // The arguments are the session handle, the shortcut list, an empty parent window string, and
    // the options carrying handle_token.
    request("BindShortcuts",
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
             QString(), options},
            token, [this](const QVariantMap& results) {
                // From here on, signals for this session are forwarded to the handler.
                bound_ = true;
                QStringList triggers;
                // The results list the triggers the desktop assigned; they are only logged.
                for (const PortalShortcut& shortcut :
                     qdbus_cast<QList<PortalShortcut>>(results.value("shortcuts"))) {
                    triggers << QStringLiteral("%1: %2").arg(
                        shortcut.id, shortcut.properties.value("trigger_description").toString());
                }
                qInfo().noquote() << "Quillo: hotkey through the desktop's shortcut portal"
                                  << (triggers.isEmpty() ? QString() : triggers.join(", "));
            });
}

void PortalKeyEventTap::request(const QString& method, QList<QVariant> arguments,
                                const QString& token, Answer answer) {
    // The portal answers on a request object whose path follows from our bus name and the
    // token; listen there before calling, so the answer cannot be missed.
    QString sender = bus_.baseService().mid(1);
    // The unique name ":1.42" becomes "1_42", giving for token quillo3 the path
    // /org/freedesktop/portal/desktop/request/1_42/quillo3.
    sender.replace('.', '_');
    // The previous request's watch is dropped and its answer replaced, so only the latest
    // request's Response can run an answer.
    watchRequest(requestPath_, false);
    requestPath_ = QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token);
    answer_ = std::move(answer);
    watchRequest(requestPath_, true);

    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    // The watcher is parented to the tap and deletes itself once the reply arrives.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, expected = requestPath_](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *finished;
                if (!running_) {
                    return; // stopped meanwhile
                }
                // A failed call ends the tap; the returned path is followed only while this
                // request is still the current one.
                if (reply.isError()) {
                    fail(QStringLiteral("the desktop's shortcut portal is not available (%1)")
                             .arg(reply.error().message()));
                } else if (requestPath_ == expected && reply.value().path() != expected) {
                    // An older portal chose the request path itself (and has not answered yet).
                    watchRequest(requestPath_, false);
                    requestPath_ = reply.value().path();
                    watchRequest(requestPath_, true);
                }
            });
}

// An empty path means no request is outstanding, so there is nothing to connect or disconnect.
void PortalKeyEventTap::watchRequest(const QString& path, bool watch) {
    if (path.isEmpty()) {
        return;
    }
    if (watch) {
        bus_.connect(portalService, path, requestInterface, "Response", this,
                     SLOT(requestAnswered(uint, QVariantMap)));
    } else {
        bus_.disconnect(portalService, path, requestInterface, "Response", this,
                        SLOT(requestAnswered(uint, QVariantMap)));
    }
}

void PortalKeyEventTap::requestAnswered(uint response, const QVariantMap& results) {
    // The watch and path are dropped before the answer runs, because the answer may call
    // request(), which sets new ones; exchanging answer_ out keeps a repeated Response from
    // running it twice.
    watchRequest(requestPath_, false);
    requestPath_.clear();
    const Answer answer = std::exchange(answer_, nullptr);
    if (!running_ || !answer) {
        return;
    }
    // Response 0 means granted; 1 is a user's refusal in the dialog; any other value is treated as
    // the portal's refusal.
    if (response != 0) {
        fail(response == 1 ? QStringLiteral("the shortcut was declined in the desktop's dialog")
                           : QStringLiteral("the desktop's shortcut portal refused the shortcut"));
        return;
    }
    answer(results);
}

// failure_ is set after stop(), so it holds the reason once the tap is down; start() clears it
// again.
void PortalKeyEventTap::fail(const QString& why) {
    qWarning().noquote() << "Quillo: no hotkey through the shortcut portal:" << why;
    stop();
    failure_ = why;
    reportFailure(why);
}

void PortalKeyEventTap::activated(const QDBusObjectPath& session, const QString& shortcut,
                                  qulonglong /*timestamp*/, const QVariantMap& /*options*/) {
    // Signals from other sessions on the same portal object are ignored, as are any before binding
    // completes.
    if (!bound_ || session.path() != session_) {
        return;
    }
    // The hold shortcut acts like a held modifier: down on Activated, up on Deactivated.
    if (shortcut == QLatin1String(holdShortcut)) {
        press();
    } else if (shortcut == QLatin1String(handsFreeShortcut)) {
        // Hands-free: the first activation presses the modifier and adds a Space down and up with
        // the flag set. If the handler drops that Space down, locked_ becomes true, and the next
        // activation only presses, since press() clears locked_ and the Space is skipped.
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
    if (!bound_ || session.path() != session_) {
        return;
    }
    // Both shortcuts release on Deactivated, so the fake modifier is never left down.
    if (shortcut == QLatin1String(holdShortcut) || shortcut == QLatin1String(handsFreeShortcut)) {
        release();
    }
}

void PortalKeyEventTap::press() {
    // The first key code of the current hotkey, reported with its flag set, reads as that modifier
    // going down.
    const HotkeyKeys keys = hotkey_();
    locked_ = false; // a press while locked stops the hands-free dictation
    handler_({KeyEvent::Type::FlagsChanged, keys.keyCodes[0], keys.flag});
}

void PortalKeyEventTap::release() {
    const HotkeyKeys keys = hotkey_();
    // The same key with flags 0 reads as the modifier going up.
    handler_({KeyEvent::Type::FlagsChanged, keys.keyCodes[0], 0});
}

} // namespace quillo::app
