#pragma once

#include "app/Platform/Portals/PortalSession.hpp"
#include "app/Platform/Portals/RestoreTokenFile.hpp"
#include "base/Expected.hpp"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <span>

class QDBusObjectPath;

namespace quillo::app {

struct DesktopSession;

// A remote-control session with the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop, with org.freedesktop.portal.Clipboard): the way to
// press keys and own the clipboard on desktops whose compositor lets no ordinary client do
// either (GNOME; KDE Plasma for the keyboard). The desktop asks the user once; the restore token
// it then hands out is kept, so later sessions start without asking. Main thread only.
class RemoteDesktopSession final : public QObject {
    Q_OBJECT

public:
    enum class State { Idle, Starting, Started, Failed };
    // What Quillo asks the desktop for.
    struct Needs {
        bool keyboard = false;
        bool clipboard = false;
        bool any() const { return keyboard || clipboard; }
    };
    // A key pressed or released, by its Linux input key code (KEY_LEFTCTRL, ...).
    struct KeyStroke {
        int keyCode = 0;
        bool pressed = false;
    };

    // The portal's device type bit for keyboards, and the persist mode "until revoked".
    static constexpr uint keyboardDevice = 1;
    static constexpr uint persistUntilRevoked = 2;

    RemoteDesktopSession(Needs needs, RestoreTokenFile tokens,
                         QDBusConnection bus = QDBusConnection::sessionBus());
    ~RemoteDesktopSession() override;

    // The keyboard where the compositor offers no virtual keyboard, the clipboard where it offers
    // no data-control protocol (and the portal has a clipboard); nothing outside Wayland or
    // without the portal.
    static Needs neededFor(const DesktopSession& session);
    // The process's session on the session bus, made at first use; null when this desktop
    // session needs none.
    static std::shared_ptr<RemoteDesktopSession> shared();

    // Starts the conversation with the portal, once (it answers later: stateChanged).
    void start();
    State state() const { return state_; }
    const Needs& needs() const { return needs_; }
    bool keyboardGranted() const { return state_ == State::Started && keyboardGranted_; }
    bool clipboardGranted() const { return state_ == State::Started && clipboardGranted_; }
    // Why the session failed or ended (the user declined, no portal), or empty.
    QString failure() const { return failure_; }
    // The session's object path, once created.
    QString handle() const { return portal_.handle(); }
    QDBusConnection bus() const { return bus_; }

    // Sends the keys to the focused window, in order.
    Expected<void, QString> pressKeys(std::span<const KeyStroke> strokes);

    static inline const QString remoteDesktopInterface =
        QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    static inline const QString clipboardInterface =
        QStringLiteral("org.freedesktop.portal.Clipboard");

signals:
    // Started, or failed (also when the desktop ends a started session).
    void stateChanged();

private:
    void sessionCreated();
    void requestClipboard();
    void selectDevices();
    void startSession();
    void started(const QVariantMap& results);
    void fail(const QString& why);

    Needs needs_;
    RestoreTokenFile tokens_;
    QDBusConnection bus_;
    State state_ = State::Idle;
    bool keyboardGranted_ = false;
    bool clipboardGranted_ = false;
    QString failure_;
    PortalSession portal_;
};

} // namespace quillo::app
