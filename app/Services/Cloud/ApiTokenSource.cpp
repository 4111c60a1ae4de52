/*
 * Hands out and stores the proxy token, and always answers callers asynchronously through their
 * context object. fetch prefers the environment variable and otherwise asks the keyring on a
 * worker thread. save trims and checks the token, then writes or clears it off the main thread,
 * and on success tells each live whenSaved listener before the caller's own callback runs. The
 * listener list is process-wide state reached only from the main thread.
 */
#include "app/Services/Cloud/ApiTokenSource.hpp"

#include "app/Services/OffMainThread.hpp"

#include <QPointer>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillo::app {

namespace {

// Runs after trimming, so a token pasted with a trailing newline ("abc\n" becomes "abc") passes,
// while "ab\ncd" or an embedded tab is refused.
bool hasControlCharacters(const QString& token) {
    return std::any_of(token.begin(), token.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

struct SaveListener {
    QPointer<QObject> context;
    std::function<void()> saved;
};

// Touched on the main thread only.
std::vector<SaveListener>& saveListeners() {
    static std::vector<SaveListener> listeners;
    return listeners;
}

void tellSaveListeners() {
    auto& listeners = saveListeners();
    // Listeners whose context object has been destroyed are pruned here, at notification time,
    // rather than when the context dies.
    std::erase_if(listeners, [](const SaveListener& l) { return l.context.isNull(); });
    // Iterates over a copy so a callback that registers another listener cannot invalidate the
    // loop; the context is checked again because an earlier callback may have destroyed it.
    for (const auto& listener : std::vector<SaveListener>(listeners)) {
        if (listener.context) {
            listener.saved();
        }
    }
}

} // namespace

void ApiTokenSource::whenSaved(QObject* context, std::function<void()> saved) {
    // There is no deduplication: registering the same context twice makes it be called twice per
    // save.
    saveListeners().push_back({context, std::move(saved)});
}

void ApiTokenSource::fetch(QObject* context, std::function<void(TokenResult)> done) {
    const QString fromEnvironment = qEnvironmentVariable(environmentVariable).trimmed();
    if (!fromEnvironment.isEmpty()) {
        // Queued, so done never runs inside fetch itself, the same as on the keyring path.
        QMetaObject::invokeMethod(
            context, [done = std::move(done), fromEnvironment] { done(fromEnvironment); },
            Qt::QueuedConnection);
        return;
    }
    runOffMainThread<TokenResult>(
        context,
        []() -> TokenResult {
            auto token = SecretTokenStore::lookup();
            if (!token) {
                return Unexpected{ApiTokenError{token.error().description()}};
            }
            return token->trimmed();
        },
        std::move(done));
}

void ApiTokenSource::save(QObject* context, QString token, std::function<void(SaveResult)> done) {
    token = token.trimmed();
    if (hasControlCharacters(token)) {
        QMetaObject::invokeMethod(
            context,
            [done = std::move(done)] {
                done(Unexpected{ApiTokenError{QStringLiteral(
                    "The token contains line breaks or control characters; paste it again")}});
            },
            Qt::QueuedConnection);
        return;
    }
    runOffMainThread<SaveResult>(
        context,
        [token = std::move(token)]() -> SaveResult {
            // A token that is empty after trimming removes the stored one instead of storing an
            // empty secret.
            auto saved =
                token.isEmpty() ? SecretTokenStore::clear() : SecretTokenStore::store(token);
            if (!saved) {
                return Unexpected{ApiTokenError{saved.error().description()}};
            }
            return {};
        },
        [done = std::move(done)](SaveResult result) {
            if (result) {
                // Listeners run only on success, and before the caller's done.
                tellSaveListeners();
            }
            done(std::move(result));
        });
}

} // namespace quillo::app
