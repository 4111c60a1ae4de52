#pragma once

#include "app/Platform/Keys/HotkeyKeys.hpp"
#include "app/Platform/Keys/KeyEventTap.hpp"
#include "app/Platform/Portals/PortalSession.hpp"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QDBusObjectPath;

namespace quillo::app {

// Hold-to-talk where Quillo cannot read the keyboard: the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts: KDE Plasma, GNOME 48+, Hyprland). Quillo binds two
// shortcuts whose keys the user chooses in the desktop's dialog: "dictate" (held: its Activated
// and Deactivated signals become the hotkey's press and release) and "hands-free" (starts a
// locked dictation; pressed again, or "dictate" pressed, stops it). The hotkey logic sees them as
// the configured hotkey going down and up, and Space while it is held.
class PortalKeyEventTap final : public QObject, public KeyEventTap {
    Q_OBJECT

public:
    using HotkeyProvider = std::function<HotkeyKeys()>;

    static constexpr const char* holdShortcut = "dictate";
    static constexpr const char* handsFreeShortcut = "hands-free";

    explicit PortalKeyEventTap(HotkeyProvider hotkey,
                               QDBusConnection bus = QDBusConnection::sessionBus());
    ~PortalKeyEventTap() override;

    // Starts the conversation with the portal (it answers later); false without a session bus.
    bool start(Handler handler) override;
    void stop() override;
    // True from start() until stop(), or until the portal refuses.
    bool isRunning() const override { return running_; }
    void setSpaceCaptured(bool) override {}

    // True once the shortcuts are bound.
    bool isBound() const { return bound_; }
    // Why the portal conversation failed (the user refused, no portal), or empty.
    QString failure() const { return failure_; }

private slots:
    void activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                   const QVariantMap& options);
    void deactivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                     const QVariantMap& options);

private:
    void bindShortcuts();
    void listen(bool on);
    void fail(const QString& why);
    void press();
    void release();

    HotkeyProvider hotkey_;
    QDBusConnection bus_;
    Handler handler_;
    bool running_ = false;
    bool bound_ = false;
    QString failure_;
    PortalSession session_;
    // Mirrors the hotkey logic's hands-free state: it locks only on the Space this tap sends,
    // and any press while locked stops it.
    bool locked_ = false;
};

} // namespace quillo::app
