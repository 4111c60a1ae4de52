#pragma once

#include "app/Platform/Session/SecretTokenStore.hpp"
#include "base/Expected.hpp"

#include <QString>

#include <functional>

class QObject;

namespace quillo::app {

// Why no token could be read or kept, in words for the user.
struct ApiTokenError {
    QString text;
    QString description() const { return text; }
};

// Where the proxy token comes from: the environment variable QUILLO_API_TOKEN when it is set
// and not empty, otherwise the desktop keyring. Never the settings file or the command line.
// The keyring is asked on a worker thread; answers come back on the main thread, to callers
// whose context object (living on the main thread) still exists.
class ApiTokenSource {
public:
    static constexpr const char* environmentVariable = "QUILLO_API_TOKEN";

    using TokenResult = Expected<QString, ApiTokenError>;
    using SaveResult = Expected<void, ApiTokenError>;

    // The token, trimmed; an empty text when none is configured (the clients then report
    // that no token is set).
    static void fetch(QObject* context, std::function<void(TokenResult)> done);
    // Keeps `token` (trimmed) in the keyring; an empty token removes the stored one. A token
    // with line breaks or other control characters is refused: it could not be sent as a header.
    static void save(QObject* context, QString token, std::function<void(SaveResult)> done);
    // Calls `saved` on the main thread after each successful `save`, while `context` exists:
    // whoever keeps the token looks it up again then, and only then.
    static void whenSaved(QObject* context, std::function<void()> saved);
};

} // namespace quillo::app
