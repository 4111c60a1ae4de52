#pragma once

#include <QString>

#include <memory>

class QSettings;

namespace quillo::app {

// Quillo's one settings file, ~/.config/Quillo/Quillo.conf (QSettings' native file for the
// organisation and application "Quillo"). Earlier versions also kept AppState's keys in a
// Quillo.ini beside it (an explicit INI-format store names its file ".ini"); the first launch of
// this version moves them over.
class SettingsFile {
public:
    SettingsFile() = delete;

    static QString path();
    static std::unique_ptr<QSettings> open();

    // The file earlier versions wrote beside path().
    static QString legacyPath();

    // Copies what `legacyPath` holds into `into` and then removes the legacy file. AppState's
    // keys come from the legacy file (that is where they were read and written); any other key
    // only fills a gap. When `into` cannot be written, the legacy file stays, so nothing is lost.
    // Returns false in that case.
    static bool migrate(const QString& legacyPath, QSettings& into);
    // The same for the user's own files; does nothing when there is no legacy file.
    static void migrateLegacyFile();
};

} // namespace quillo::app
