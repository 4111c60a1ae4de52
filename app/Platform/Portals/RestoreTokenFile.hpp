#pragma once

#include "base/Expected.hpp"

#include <QString>

namespace quillo::app {

// Where Quillo keeps the desktop's restore token for its keyboard and clipboard session, so the
// desktop does not ask the user again at the next start. The token is not a password, but it
// lets whoever holds it skip the desktop's consent dialog: it lives in Quillo's state folder
// ($XDG_STATE_HOME/Quillo, folder 0700, file 0600) and is replaced whole, never half-written.
class RestoreTokenFile {
public:
    // The file for this user: $XDG_STATE_HOME/Quillo/remote-desktop-token.
    static RestoreTokenFile forUser();
    explicit RestoreTokenFile(QString path) : path_(std::move(path)) {}

    // The stored token, or an empty text when there is none (or the file is unreadable).
    QString load() const;
    // Stores the token; an empty token removes the file.
    Expected<void, QString> store(const QString& token) const;

    const QString& path() const { return path_; }

private:
    QString path_;
};

} // namespace quillo::app
