#pragma once

#include "app/Services/Cloud/CloudCall.hpp"
#include "app/Services/Cloud/LLMError.hpp"
#include "app/Services/Cloud/ProxyBaseUrl.hpp"
#include "base/Expected.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace quillo::app {

// Cleans up a raw transcript with a language model behind the proxy's chat-completions
// endpoint: fixed cleanup rules and examples, the user's vocabulary, one retry.
class ChatCompletionsClient : public QObject {
    Q_OBJECT
public:
    using Result = Expected<QString, LLMError>;
    using Completion = std::function<void(Result)>;

    static constexpr const char16_t* path = u"/v1/chat/completions";
    static constexpr const char* model = "openai/gpt-oss-120b";
    static constexpr int maxRetries = 2; // attempts
    static constexpr double baseDelay = 1.0;
    static constexpr int maxTokens = 8192;
    static constexpr std::chrono::seconds requestTimeout{15};

    explicit ChatCompletionsClient(const ProxyBaseUrl& baseUrl, CloudTuning tuning = {},
                                   QObject* parent = nullptr);

    const QUrl& endpoint() const { return endpoint_; }

    // Formats `text` (sent exactly as given). `done` runs once on this object's thread with the
    // model's answer as received (the caller trims) or the failure; never from inside this
    // call. An empty text comes back empty without a request.
    CloudCallHandle format(QString text, QString authToken, QStringList vocabulary,
                           Completion done);

private:
    QUrl endpoint_;
    CloudTuning tuning_;
    QNetworkAccessManager* network_;
};

} // namespace quillo::app
