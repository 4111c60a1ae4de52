/*
 * Manages the XDG autostart entry. isEnabled scans only the [Desktop Entry] group for the two keys
 * that switch an entry off. setEnabled either writes a fresh entry through QSaveFile or deletes
 * the file. execLine quotes the executable for the Exec= key. All three work on the path given to
 * the constructor, which defaults to defaultPath().
 */
#include "app/Platform/Session/AutostartEntry.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillo::app {

AutostartEntry::AutostartEntry(QString path) : path_(std::move(path)) {}

QString AutostartEntry::defaultPath() {
    // GenericConfigLocation follows $XDG_CONFIG_HOME and falls back to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/quillo.desktop");
}

bool AutostartEntry::isEnabled() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // A missing or unreadable file counts as disabled.
        return false;
    }
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Each group header resets the flag, so keys under other groups (such as desktop
            // actions) are ignored.
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        if (!inEntry) {
            continue;
        }
        const QString key = line.section(u'=', 0, 0).trimmed();
        const QString value = line.section(u'=', 1).trimmed();
        // Any other value, such as Hidden=false, leaves the entry enabled, and a file with neither
        // key counts as enabled.
        if ((key == u"Hidden" && value == u"true") ||
            (key == u"X-GNOME-Autostart-enabled" && value == u"false")) {
            return false;
        }
    }
    return true;
}

QString AutostartEntry::execLine(const QString& executable) {
    // Inside double quotes the format reserves ", `, $ and \, each escaped with a backslash.
    QString quoted;
    for (const QChar c : executable) {
        // Example: `/opt/a"b` becomes `/opt/a\"b` in this loop, and then `/opt/a\\"b` once the
        // backslash is doubled.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        }
        quoted += c;
    }
    // The value itself is a string: its own backslashes are escaped once more.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    // The finished Exec= value is wrapped in double quotes; for the example above, that gives
    // `"/opt/a\\"b"`.
    return u'"' + quoted + u'"';
}

Expected<void, QString> AutostartEntry::setEnabled(bool enabled, const QString& executable) {
    if (!enabled) {
        // Disabling when no file exists succeeds without doing anything.
        if (QFileInfo::exists(path_) && !QFile::remove(path_)) {
            return Unexpected{QStringLiteral("Could not remove %1.").arg(path_)};
        }
        return {};
    }
    if (!QDir().mkpath(QFileInfo(path_).path())) {
        // Creating the autostart folder may be needed, since a fresh account may not have it yet.
        return Unexpected{QStringLiteral("Could not create %1.").arg(QFileInfo(path_).path())};
    }
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return Unexpected{QStringLiteral("Could not write %1: %2").arg(path_, file.errorString())};
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Quillo\n"
                                         "Comment=Push-to-talk dictation\n"
                                         "Exec=%1\n"
                                         "Icon=quillo\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execLine(executable));
    file.write(entry.toUtf8());
    // commit() replaces the old file only if every write succeeded; otherwise the previous entry
    // is left as it was.
    if (!file.commit()) {
        return Unexpected{QStringLiteral("Could not write %1: %2").arg(path_, file.errorString())};
    }
    return {};
}

} // namespace quillo::app
