#pragma once

#include "base/Expected.hpp"

#include <QString>

namespace quillo::app {

// A failure to talk to the Secret Service (no keyring daemon, a locked keyring the user would
// not open, a D-Bus error).
struct SecretStoreError {
    QString message;
    QString description() const;
};

// The proxy token in the desktop keyring (Secret Service, through libsecret). Each call is a
// D-Bus round trip that may wait for the user to unlock the keyring: call it off the main
// thread.
class SecretTokenStore {
public:
    // The stored token, or an empty text when none is stored.
    static Expected<QString, SecretStoreError> lookup();
    static Expected<void, SecretStoreError> store(const QString& token);
    // Removes the stored token; nothing stored is not an error.
    static Expected<void, SecretStoreError> clear();
};

} // namespace quillo::app
