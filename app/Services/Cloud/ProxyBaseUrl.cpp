/*
 * Validates and normalises the proxy base URL, and joins endpoint paths onto it. parse() trims the
 * text and refuses it with the reason problemWith() gives. Otherwise it strips trailing slashes
 * and dot segments. endpoint() appends an absolute path to whatever path remains.
 */
#include "app/Services/Cloud/ProxyBaseUrl.hpp"

#include <QHostAddress>

namespace quillo::app {

namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The reason the URL is refused, or an empty text when it is fine.
QString problemWith(const QUrl& url) {
    if (!url.isValid() || url.isRelative()) {
        return QStringLiteral("it is not an absolute URL");
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http") {
        return QStringLiteral("only https (or http to this machine) is supported");
    }
    if (url.host().isEmpty()) {
        return QStringLiteral("it names no host");
    }
    if (scheme == u"http" && !isLoopbackHost(url.host())) {
        return QStringLiteral("plain http is allowed only for localhost; use https");
    }
    if (!url.userInfo().isEmpty()) {
        return QStringLiteral("it must not carry a user name or password; the token is kept in "
                              "the keyring");
    }
    if (url.hasQuery() || url.hasFragment()) {
        return QStringLiteral("it must not have a query or fragment");
    }
    return {};
}

} // namespace

QString ProxyUrlError::description() const {
    return QStringLiteral("The proxy base URL \"%1\" cannot be used: %2").arg(text, reason);
}

Expected<ProxyBaseUrl, ProxyUrlError> ProxyBaseUrl::parse(const QString& text) {
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (QString reason = problemWith(url); !reason.isEmpty()) {
        return Unexpected{ProxyUrlError{trimmed, std::move(reason)}};
    }
    QUrl base = url.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments);
    // When the path is just "/", it is emptied so the stored base and toString() carry no trailing
    // slash.
    if (base.path() == u"/") {
        base.setPath(QString());
    }
    return ProxyBaseUrl(std::move(base));
}

QUrl ProxyBaseUrl::endpoint(QStringView path) const {
    QUrl joined = url_;
    QString base = url_.path();
    // Chopping slashes here keeps the join at one slash: base path "/openai" and "/v1/x" give
    // "/openai/v1/x".
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    joined.setPath(base + path.toString());
    return joined;
}

} // namespace quillo::app
