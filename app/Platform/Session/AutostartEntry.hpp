#pragma once

#include "base/Expected.hpp"

#include <QString>

namespace quillo::app {

// Launch at login: the XDG autostart file ~/.config/autostart/quillo.desktop (under
// $XDG_CONFIG_HOME when set), which every freedesktop session starts at login.
class AutostartEntry {
public:
    explicit AutostartEntry(QString path = defaultPath());

    static QString defaultPath();

    const QString& path() const { return path_; }

    // The file exists and does not switch itself off (Hidden=true, or
    // X-GNOME-Autostart-enabled=false as GNOME's own tools write it).
    bool isEnabled() const;

    // Writes the file (atomically, starting `executable`) or removes it. Fails with a text for
    // the user when the folder or file cannot be written or removed.
    Expected<void, QString> setEnabled(bool enabled, const QString& executable);

    // The Exec= value that starts `executable`, quoted as the Desktop Entry format asks.
    static QString execLine(const QString& executable);

private:
    QString path_;
};

} // namespace quillo::app
