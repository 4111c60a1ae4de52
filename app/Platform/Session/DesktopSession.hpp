#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace quillo::app {

// What kind of desktop Quillo runs in, which decides its platform backends: the display
// protocol, the desktop (compositor family), the Wayland protocols the compositor offers and the
// desktop portals on the session bus.
struct DesktopSession {
    enum class Kind { X11, Wayland, Other };
    enum class Desktop { Unknown, Gnome, Kde, Sway, Hyprland, OtherWlroots };

    Kind kind = Kind::Other;
    Desktop desktop = Desktop::Unknown;
    // The Wayland globals' interface names (empty outside Wayland).
    std::vector<std::string> protocols;
    // The portal interfaces the session bus answers for, e.g. "GlobalShortcuts".
    QStringList portals;

    bool offers(const std::string& protocol) const;
    bool hasPortal(const QString& name) const;
    QString desktopName() const;
    // One line for the log: kind, desktop, the protocols and portals Quillo can use.
    QString describe() const;
    // How to get hold-to-talk when Quillo cannot read the keyboard, with the exact command for
    // this desktop.
    QString hotkeyAdvice() const;

    // The session as the environment, the compositor and the session bus describe it. Slow (it
    // asks the compositor and the bus): use current() outside tests.
    static DesktopSession detect();
    // Detected once per process, and logged then.
    static const DesktopSession& current();
};

} // namespace quillo::app
