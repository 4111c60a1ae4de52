#pragma once

#include "base/Expected.hpp"

#include <QString>
#include <QStringView>
#include <QUrl>

namespace quillo::app {

// Why a text is not usable as the proxy's base URL.
struct ProxyUrlError {
    QString text;   // what was given
    QString reason; // what is wrong with it
    QString description() const;
};

// The base URL of the OpenAI-compatible server the cloud clients talk to: https anywhere, plain
// http only on this machine (a local server), no credentials, query or fragment. Only parse()
// makes one, so a client never holds an address that would send the token in the clear.
class ProxyBaseUrl {
public:
    static Expected<ProxyBaseUrl, ProxyUrlError> parse(const QString& text);

    // The base joined with an absolute path such as "/v1/chat/completions".
    QUrl endpoint(QStringView path) const;
    QString toString() const { return url_.toString(); }

private:
    explicit ProxyBaseUrl(QUrl url) : url_(std::move(url)) {}

    QUrl url_;
};

} // namespace quillo::app
