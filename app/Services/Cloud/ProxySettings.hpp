#pragma once

#include "app/Services/Cloud/ProxyBaseUrl.hpp"
#include "base/Expected.hpp"

#include <QString>

class QSettings;

namespace quillo::app {

// The stored proxy base URL. The token is never kept here: it lives in the keyring or the
// environment (ApiTokenSource).
class ProxySettings {
public:
    static constexpr const char* proxyBaseUrlKey = "proxy_base_url";
    // Groq's OpenAI-compatible API: serves both models under the paths the clients use.
    static constexpr const char* defaultProxyBaseUrl = "https://api.groq.com/openai";

    // The stored URL, or the default when none is stored. A stored value that is no longer
    // acceptable is an error, not silently replaced, so the user learns why calls fail.
    static Expected<ProxyBaseUrl, ProxyUrlError> load(const QSettings& settings);
    // Stores the URL when it is acceptable; a refused URL leaves the stored one as it was.
    static Expected<ProxyBaseUrl, ProxyUrlError> save(QSettings& settings, const QString& text);
    // Forgets the stored URL, so the default applies again.
    static void reset(QSettings& settings);

    // The same on Quillo's own settings file (organisation and application "Quillo").
    static Expected<ProxyBaseUrl, ProxyUrlError> load();
    static Expected<ProxyBaseUrl, ProxyUrlError> save(const QString& text);
};

} // namespace quillo::app
