#include "app/Services/Cloud/ApiTokenSource.hpp"

#include "app/Services/OffMainThread.hpp"

#include <algorithm>
#include <utility>

namespace quillo::app {

namespace {

bool hasControlCharacters(const QString& token) {
    return std::any_of(token.begin(), token.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

void ApiTokenSource::fetch(QObject* context, std::function<void(TokenResult)> done) {
    const QString fromEnvironment = qEnvironmentVariable(environmentVariable).trimmed();
    if (!fromEnvironment.isEmpty()) {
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
            auto saved =
                token.isEmpty() ? SecretTokenStore::clear() : SecretTokenStore::store(token);
            if (!saved) {
                return Unexpected{ApiTokenError{saved.error().description()}};
            }
            return {};
        },
        std::move(done));
}

} // namespace quillo::app
