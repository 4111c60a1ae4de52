/*
 * Runs the remote-control handshake with the portal as a chain of asynchronous calls. start
 * creates the session. sessionCreated optionally asks for the clipboard, then selectDevices asks
 * for the keyboard along with any stored restore token. startSession starts the session, and
 * started records the grants and keeps the new token. Each step runs from the reply to the step
 * before it, so state_ goes from Idle to Starting and then to Started or Failed. fail is the
 * single error exit, and it also closes the portal session. pressKeys works only after the
 * keyboard is granted, and shared() keeps at most one instance per process.
 */
#include "app/Platform/Portals/RemoteDesktopSession.hpp"

#include "app/Platform/Session/DesktopSession.hpp"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QtDebug>

namespace quillo::app {

// portal_ is declared after bus_, so bus_ is already set when it is passed here. Every error that
// PortalSession reports goes through the callback into fail().
RemoteDesktopSession::RemoteDesktopSession(Needs needs, RestoreTokenFile tokens,
                                           QDBusConnection bus)
    : needs_(needs), tokens_(std::move(tokens)), bus_(std::move(bus)),
      portal_(bus_, remoteDesktopInterface, QStringLiteral("quillo_remote"),
              QStringLiteral("quillo_remote"),
              {QStringLiteral("remote control was declined in the desktop's dialog"),
               QStringLiteral("the desktop's portal refused remote control"),
               QStringLiteral("the desktop's remote-control portal is not available (%1)"),
               QStringLiteral("the desktop's portal opened no session")},
              [this](const QString& why) { fail(why); }) {
    // A desktop that ends the session also goes through fail(), so a Started session can still
    // become Failed and emit stateChanged.
    portal_.setClosedHandler(
        [this] { fail(QStringLiteral("the desktop ended Quillo's remote-control session")); });
}

RemoteDesktopSession::~RemoteDesktopSession() = default;

// Example: a Wayland session with the RemoteDesktop and Clipboard portals, a virtual keyboard and
// no data-control protocol gives keyboard false and clipboard true.
RemoteDesktopSession::Needs RemoteDesktopSession::neededFor(const DesktopSession& session) {
    Needs needs;
    if (session.kind != DesktopSession::Kind::Wayland ||
        !session.hasPortal(QStringLiteral("RemoteDesktop"))) {
        return needs;
    }
    needs.keyboard = !session.offers("zwp_virtual_keyboard_manager_v1");
    // The clipboard is needed only when neither data-control protocol is offered and the portal
    // has a Clipboard interface to fall back on.
    needs.clipboard = !session.offers("ext_data_control_manager_v1") &&
                      !session.offers("zwlr_data_control_manager_v1") &&
                      session.hasPortal(QStringLiteral("Clipboard"));
    return needs;
}

std::shared_ptr<RemoteDesktopSession> RemoteDesktopSession::shared() {
    // The static is initialised once, even when the result is null, so later calls never run
    // detection again.
    static const std::shared_ptr<RemoteDesktopSession> instance = [] {
        const Needs needs = neededFor(DesktopSession::current());
        return needs.any()
                   ? std::make_shared<RemoteDesktopSession>(needs, RestoreTokenFile::forUser())
                   : nullptr;
    }();
    return instance;
}

void RemoteDesktopSession::start() {
    // start is one-shot: after Starting, Started or Failed it does nothing, so a failed session
    // cannot be retried on the same object.
    if (state_ != State::Idle) {
        return;
    }
    if (!bus_.isConnected()) {
        // fail() here moves the state straight from Idle to Failed, and no portal call is made.
        fail(QStringLiteral("there is no session bus to reach the desktop's portal"));
        return;
    }
    state_ = State::Starting;
    // sessionCreated runs only after PortalSession has created the session, so portal_.handle() is
    // valid in every later step.
    portal_.create([this] { sessionCreated(); });
}

void RemoteDesktopSession::sessionCreated() {
    if (needs_.clipboard) {
        requestClipboard();
    } else {
        selectDevices();
    }
}

void RemoteDesktopSession::requestClipboard() {
    // The clipboard must be asked for before the session starts; it has no request object.
    QDBusMessage call =
        QDBusMessage::createMethodCall(PortalRequest::portalService, PortalRequest::portalPath,
                                       clipboardInterface, "RequestClipboard");
    // RequestClipboard takes the session handle and an empty options map.
    call << QVariant::fromValue(QDBusObjectPath(portal_.handle())) << QVariantMap{};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                // If fail() ran while this call was in flight, the state is no longer Starting, so
                // the reply is dropped and the chain does not continue.
                if (state_ != State::Starting) {
                    return;
                }
                // A refused clipboard is only logged and the keyboard is still requested; whether
                // the clipboard was granted is read later from Start's results.
                if (finished->isError()) {
                    qWarning().noquote() << "Quillo: the desktop's portal gives no clipboard:"
                                         << finished->error().message();
                }
                selectDevices();
            });
}

void RemoteDesktopSession::selectDevices() {
    // Only the keyboard bit is requested, and the grant should persist until the user revokes it.
    QVariantMap options{{"types", keyboardDevice}, {"persist_mode", persistUntilRevoked}};
    // With no stored token, none is sent and the desktop shows its consent dialog.
    if (const QString token = tokens_.load(); !token.isEmpty()) {
        options.insert("restore_token", token);
    }
    portal_.request("SelectDevices",
                    {QVariant::fromValue(QDBusObjectPath(portal_.handle())), options},
                    [this](const QVariantMap&) { startSession(); });
}

void RemoteDesktopSession::startSession() {
    portal_.request(
        "Start", {QVariant::fromValue(QDBusObjectPath(portal_.handle())), QString(), QVariantMap{}},
        [this](const QVariantMap& results) { started(results); });
}

void RemoteDesktopSession::started(const QVariantMap& results) {
    // devices is a bitmask; for example, 3 & keyboardDevice (1) gives 1, so the keyboard is
    // granted.
    keyboardGranted_ = (results.value("devices").toUInt() & keyboardDevice) != 0;
    clipboardGranted_ = results.value("clipboard_enabled").toBool();
    // The token sent with SelectDevices is spent: keep the new one, or none.
    if (auto stored = tokens_.store(results.value("restore_token").toString()); !stored) {
        qWarning().noquote() << "Quillo: the desktop will ask again next time:" << stored.error();
    }
    // The state is set only after both grant flags, so slots reacting to stateChanged see the
    // final values.
    state_ = State::Started;
    qInfo().noquote() << QStringLiteral("Quillo: the desktop granted remote control (keyboard: "
                                        "%1, clipboard: %2)")
                             .arg(keyboardGranted_ ? "yes" : "no",
                                  clipboardGranted_ ? "yes" : "no");
    emit stateChanged();
}

Expected<void, QString> RemoteDesktopSession::pressKeys(std::span<const KeyStroke> strokes) {
    // keyboardGranted() also requires Started. The recorded failure is preferred as the reason,
    // for example after the desktop ended the session.
    if (!keyboardGranted()) {
        return Unexpected{failure_.isEmpty()
                              ? QStringLiteral("the desktop has not granted keyboard control")
                              : failure_};
    }
    // Calls from one connection reach the portal in the order sent: no need to wait between.
    for (const KeyStroke& stroke : strokes) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(PortalRequest::portalService, PortalRequest::portalPath,
                                           remoteDesktopInterface, "NotifyKeyboardKeycode");
        // The key state is sent as a uint: 1 for pressed, 0 for released.
        call << QVariant::fromValue(QDBusObjectPath(portal_.handle())) << QVariantMap{}
             << stroke.keyCode << uint{stroke.pressed ? 1U : 0U};
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    if (finished->isError()) {
                        qWarning().noquote()
                            << "Quillo: the desktop refused a key:" << finished->error().message();
                    }
                });
    }
    // Success means the calls were sent, not that the desktop accepted them.
    return {};
}

void RemoteDesktopSession::fail(const QString& why) {
    qWarning().noquote() << "Quillo: no keyboard or clipboard through the desktop's portal:" << why;
    // fail() can run in any state, including Idle from start(), and it closes the portal session
    // before recording the reason.
    portal_.close();
    failure_ = why;
    state_ = State::Failed;
    emit stateChanged();
}

} // namespace quillo::app
