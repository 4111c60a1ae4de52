/*
 * Keeps the restore token in one file. load reads at most one character past the length limit and
 * returns empty for anything implausible. store writes the token through QSaveFile into a folder
 * forced to 0700, or deletes the file for an empty token. Both go through isPlausibleToken, so
 * store refuses exactly the tokens that load would reject.
 */
#include "app/Platform/Portals/RestoreTokenFile.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <algorithm>

namespace quillo::app {

namespace {

// A token is a short printable text; anything else in the file is not one of ours.
constexpr qsizetype maximumTokenLength = 1024;

bool isPlausibleToken(const QString& token) {
    if (token.isEmpty() || token.size() > maximumTokenLength) {
        return false;
    }
    // Only printable ASCII without space (0x21 to 0x7e) passes: "abc-123" is accepted, while "a b"
    // or a control character is rejected.
    return std::all_of(token.begin(), token.end(),
                       [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

} // namespace

RestoreTokenFile RestoreTokenFile::forUser() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored like an unset one, and ~/.local/state is used instead.
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        state = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return RestoreTokenFile(state + QStringLiteral("/Quillo/remote-desktop-token"));
}

QString RestoreTokenFile::load() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Reading one extra character makes an oversized file fail the length check instead of being
    // silently truncated; trimmed() drops the newline that store() writes.
    const QString token = QString::fromUtf8(file.read(maximumTokenLength + 1)).trimmed();
    return isPlausibleToken(token) ? token : QString();
}

Expected<void, QString> RestoreTokenFile::store(const QString& token) const {
    if (token.isEmpty()) {
        if (QFile::exists(path_) && !QFile::remove(path_)) {
            return Unexpected{QStringLiteral("cannot remove %1").arg(path_)};
        }
        return {};
    }
    if (!isPlausibleToken(token)) {
        return Unexpected{QStringLiteral("the desktop sent a restore token Quillo cannot keep")};
    }
    const QString folder = QFileInfo(path_).absolutePath();
    // chmod runs even when the folder already existed, so an existing looser folder is tightened
    // to 0700.
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        return Unexpected{QStringLiteral("cannot make the private folder %1").arg(folder)};
    }
    QSaveFile file(path_);
    // If any step fails before commit, QSaveFile discards its temporary file and the previous
    // token file stays as it was.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(token.toUtf8() + '\n') < 0 || !file.commit()) {
        return Unexpected{QStringLiteral("cannot write %1: %2").arg(path_, file.errorString())};
    }
    return {};
}

} // namespace quillo::app
