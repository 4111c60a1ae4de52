/*
 * Finds the settings file and moves an older INI store into it. migrateLegacyFile opens the native
 * store and hands it, with the legacy path, to migrate. migrate merges the keys, syncs, and
 * deletes the legacy file only once the write has succeeded.
 */
#include "app/State/SettingsFile.hpp"

#include "app/State/AppState.hpp"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <array>

namespace quillo::app {

namespace {

// The keys AppState reads and writes; when migrating, the legacy file's values for these replace
// whatever the new store already holds.
constexpr std::array appStateKeys{
    AppState::vocabularyKey,      AppState::enableFormattingKey,
    AppState::muteSystemAudioKey, AppState::useNotchModeKey,
    AppState::hotkeyKeyCodeKey,   AppState::cloudTranscriptionChosenKey};

bool isAppStateKey(const QString& key) {
    for (const char* own : appStateKeys) {
        if (key == QLatin1String(own)) {
            return true;
        }
    }
    return false;
}

} // namespace

// path() and open() must pass the same format, scope, organisation and application, or the
// reported path would not be the file that is opened.
QString SettingsFile::path() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillo"),
                     QStringLiteral("Quillo"))
        .fileName();
}

std::unique_ptr<QSettings> SettingsFile::open() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quillo"), QStringLiteral("Quillo"));
}

QString SettingsFile::legacyPath() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillo"),
                     QStringLiteral("Quillo"))
        .fileName();
}

bool SettingsFile::migrate(const QString& legacyPath, QSettings& into) {
    // There is nothing to move when the legacy file is absent, or when it resolves to the very
    // file being written into; removing it then would delete the live settings.
    if (!QFileInfo::exists(legacyPath) || QFileInfo(legacyPath).canonicalFilePath() ==
                                              QFileInfo(into.fileName()).canonicalFilePath()) {
        return true;
    }
    const QSettings legacy(legacyPath, QSettings::IniFormat);
    if (legacy.status() != QSettings::NoError) {
        return false; // unreadable: leave it for the user rather than drop it
    }
    for (const QString& key : legacy.allKeys()) {
        // Example: a key that is not AppState's and is already in into keeps its current value,
        // while one missing from into is copied over.
        if (isAppStateKey(key) || !into.contains(key)) {
            into.setValue(key, legacy.value(key));
        }
    }
    // The new store is written to disk before the legacy file is removed, so a failed write leaves
    // the old file in place.
    into.sync();
    if (into.status() != QSettings::NoError) {
        return false;
    }
    // Reports false if the remove fails even though every key was copied; migrateLegacyFile
    // ignores the result either way.
    return QFile::remove(legacyPath);
}

void SettingsFile::migrateLegacyFile() {
    const auto settings = open();
    (void)migrate(legacyPath(), *settings);
}

} // namespace quillo::app
