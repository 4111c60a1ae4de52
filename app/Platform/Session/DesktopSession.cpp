/*
 * Detects the desktop the process runs in. detect reads the display kind from the environment. On
 * Wayland it also lists the compositor's globals, guesses the desktop from XDG_CURRENT_DESKTOP,
 * those globals and compositor variables, and probes three portal interfaces on the session bus.
 * The protocols must be filled in before detectDesktop runs, because it falls back on offers().
 * current() runs detect once per process and logs describe(). The other methods only read the
 * stored fields to answer questions or build text for the log and the user.
 */
#include "app/Platform/Session/DesktopSession.hpp"

#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcessEnvironment>
#include <QtDebug>

#include <algorithm>
#include <array>

namespace quillo::app {

namespace {

// Wayland protocols worth naming in the log: what Quillo uses or could use.
constexpr std::array notableProtocols{"zwlr_data_control_manager_v1", "ext_data_control_manager_v1",
                                      "zwp_virtual_keyboard_manager_v1", "zwlr_layer_shell_v1",
                                      "zwp_primary_selection_device_manager_v1"};

// Each name is probed as org.freedesktop.portal.<name>, and it is stored in this short form when
// the probe succeeds.
constexpr std::array portalInterfaces{"GlobalShortcuts", "RemoteDesktop", "Clipboard"};

DesktopSession::Kind detectKind(const QProcessEnvironment& env) {
    // Wayland is checked first, because a Wayland session can also set DISPLAY for X clients.
    if (env.contains("WAYLAND_DISPLAY") || env.value("XDG_SESSION_TYPE") == "wayland") {
        return DesktopSession::Kind::Wayland;
    }
    if (env.contains("DISPLAY")) {
        return DesktopSession::Kind::X11;
    }
    return DesktopSession::Kind::Other;
}

DesktopSession::Desktop detectDesktop(const QProcessEnvironment& env,
                                      const DesktopSession& session) {
    using Desktop = DesktopSession::Desktop;
    const QString current = env.value("XDG_CURRENT_DESKTOP");
    const auto named = [&](const char* name) {
        // XDG_CURRENT_DESKTOP is a colon-separated list: for example, "ubuntu:GNOME" matches
        // GNOME, and the match ignores case.
        return current.split(':').contains(QLatin1String(name), Qt::CaseInsensitive);
    };
    // The order of checks settles ties: a session naming both GNOME and KDE counts as Gnome. The
    // protocol check catches a GNOME compositor when the variable is missing.
    if (named("GNOME") || session.offers("gtk_shell1")) {
        return Desktop::Gnome;
    }
    if (named("KDE") || session.offers("org_kde_plasma_shell")) {
        return Desktop::Kde;
    }
    if (named("sway") || env.contains("SWAYSOCK")) {
        return Desktop::Sway;
    }
    if (named("Hyprland") || env.contains("HYPRLAND_INSTANCE_SIGNATURE")) {
        return Desktop::Hyprland;
    }
    // Layer shell from any compositor not matched above counts as wlroots-like; outside Wayland,
    // protocols is empty, so only the environment checks can match.
    if (session.offers("zwlr_layer_shell_v1")) {
        return Desktop::OtherWlroots;
    }
    return Desktop::Unknown;
}

// Asks the portal service for each interface's version; an interface that answers is offered.
QStringList detectPortals() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return {};
    }
    QStringList found;
    for (const char* name : portalInterfaces) {
        QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                          "/org/freedesktop/portal/desktop",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.freedesktop.portal.%1").arg(QLatin1String(name))
            << QStringLiteral("version");
        // Each probe blocks for up to 2000 ms, so a stuck bus can delay detection by up to 6 s
        // across the three interfaces.
        const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
        // An error reply (unknown interface, no portal service) or a timeout leaves the interface
        // out of the list.
        if (reply.type() == QDBusMessage::ReplyMessage) {
            found << QLatin1String(name);
        }
    }
    return found;
}

} // namespace

bool DesktopSession::offers(const std::string& protocol) const {
    // The match is on the exact interface name, with no version check.
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

bool DesktopSession::hasPortal(const QString& name) const {
    return portals.contains(name);
}

QString DesktopSession::desktopName() const {
    switch (desktop) {
    case Desktop::Gnome:
        return QStringLiteral("GNOME");
    case Desktop::Kde:
        return QStringLiteral("KDE Plasma");
    case Desktop::Sway:
        return QStringLiteral("sway");
    case Desktop::Hyprland:
        return QStringLiteral("Hyprland");
    case Desktop::OtherWlroots:
        return QStringLiteral("a wlroots compositor");
    case Desktop::Unknown:
        break;
    }
    return QStringLiteral("an unknown desktop");
}

QString DesktopSession::describe() const {
    // Kind::Other reads as "no session on ...".
    const char* kindName = kind == Kind::Wayland ? "Wayland" : kind == Kind::X11 ? "X11" : "no";
    QString line = QStringLiteral("%1 session on %2").arg(QLatin1String(kindName), desktopName());
    if (kind == Kind::Wayland) {
        QStringList notable;
        for (const char* protocol : notableProtocols) {
            if (offers(protocol)) {
                notable << QLatin1String(protocol);
            }
        }
        line += QStringLiteral("; protocols: %1")
                    .arg(notable.isEmpty() ? QStringLiteral("none of use") : notable.join(", "));
    }
    // On X11 the line carries only the kind and the desktop, since protocols and portals are never
    // filled there.
    if (kind == Kind::Wayland) {
        line += QStringLiteral("; portals: %1")
                    .arg(portals.isEmpty() ? QStringLiteral("none of use") : portals.join(", "));
    }
    return line;
}

QString DesktopSession::hotkeyAdvice() const {
    const QString group =
        QStringLiteral("To hold a key for dictation, let Quillo read the keyboard: run "
                       "\"sudo usermod -aG input $USER\", then log out and back in.");
    QString bind;
    switch (desktop) {
    case Desktop::Sway:
        bind = QStringLiteral("add \"bindsym $mod+Shift+d exec quillo --toggle\" to "
                              "~/.config/sway/config and run \"swaymsg reload\"");
        break;
    case Desktop::Hyprland:
        bind = QStringLiteral("add \"bind = SUPER SHIFT, D, exec, quillo --toggle\" to "
                              "~/.config/hypr/hyprland.conf");
        break;
    case Desktop::Gnome:
        bind = QStringLiteral("open Settings > Keyboard > View and Customize Shortcuts > Custom "
                              "Shortcuts and add one with the command \"quillo --toggle\"");
        break;
    case Desktop::Kde:
        bind = QStringLiteral("open System Settings > Keyboard > Shortcuts > Add New > Command "
                              "or Script and enter \"quillo --toggle\"");
        break;
    case Desktop::OtherWlroots:
    // Without a known desktop, there is no exact command to give, so the generic instruction is
    // used.
    case Desktop::Unknown:
        bind = QStringLiteral("bind the command \"quillo --toggle\" to a key in your desktop's "
                              "keyboard settings");
        break;
    }
    return group + QStringLiteral(" Or, to start and stop dictation with a shortcut, ") + bind +
           QStringLiteral(".");
}

DesktopSession DesktopSession::detect() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    DesktopSession session;
    session.kind = detectKind(env);
    if (session.kind == Kind::Wayland) {
        // If the Wayland connection fails, protocols stays empty, and later checks rely on the
        // environment alone.
        if (auto wayland = WaylandConnection::connect()) {
            for (const WaylandGlobal& global : (*wayland)->globals()) {
                session.protocols.push_back(global.interface);
            }
        }
    }
    // This must come after protocols is filled, because detectDesktop checks offers() for the
    // gtk_shell1, org_kde_plasma_shell and zwlr_layer_shell_v1 globals.
    session.desktop = detectDesktop(env, session);
    if (session.kind == Kind::Wayland) {
        session.portals = detectPortals(); // X11 sessions need none: spare the bus round trips
    }
    return session;
}

const DesktopSession& DesktopSession::current() {
    // The lambda runs once, on the first call, so the slow detection and the log line happen only
    // then.
    static const DesktopSession session = [] {
        DesktopSession detected = detect();
        qInfo().noquote() << "Quillo:" << detected.describe();
        return detected;
    }();
    return session;
}

} // namespace quillo::app
