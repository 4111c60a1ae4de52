/*
 * Sends a transcript to the proxy's chat-completions endpoint for cleanup. format builds the JSON
 * body once: the system prompt with the vocabulary, plus the text wrapped in input tags. It then
 * hands CloudCall a plan with a flat backoff and contentFromChatCompletion as the decoder. Empty
 * text finishes at once with an empty result.
 */
#include "app/Services/Cloud/ChatCompletionsClient.hpp"

#include "app/Services/Cloud/CloudAnswers.hpp"
#include "app/Services/Cloud/FormattingPrompt.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <algorithm>

namespace quillo::app {

namespace {

constexpr double longestBackoff = 30.0;

QJsonObject message(const char* role, const QString& content) {
    return QJsonObject{{QStringLiteral("role"), QString::fromLatin1(role)},
                       {QStringLiteral("content"), content}};
}

QByteArray chatBody(const QString& text, const QStringList& vocabulary) {
    const QJsonObject body{
        {QStringLiteral("model"), QString::fromLatin1(ChatCompletionsClient::model)},
        {QStringLiteral("messages"),
         QJsonArray{
             message("system", buildFormattingSystemPrompt(vocabulary)),
             message("user", QStringLiteral("<input>") + text + QStringLiteral("</input>"))}},
        {QStringLiteral("temperature"), 0},
        {QStringLiteral("max_tokens"), ChatCompletionsClient::maxTokens},
    };
    // Compact JSON keeps the body small; the same bytes are posted on every attempt.
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

ChatCompletionsClient::ChatCompletionsClient(const ProxyBaseUrl& baseUrl, CloudTuning tuning,
                                             QObject* parent)
    : QObject(parent), endpoint_(baseUrl.endpoint(path)), tuning_(std::move(tuning)),
      network_(new QNetworkAccessManager(this)) {}

CloudCallHandle ChatCompletionsClient::format(QString text, QString authToken,
                                              QStringList vocabulary, Completion done) {
    auto deliver = typedCompletion<LLMError>(std::move(done));
    // Empty input skips the network entirely, yet the empty result still comes through the event
    // loop.
    if (text.isEmpty()) {
        return CloudCallHandle(CloudCall::finished(QString(), std::move(deliver), this));
    }

    CloudCall::Plan plan = CloudCall::plan(maxRetries, requestTimeout, tuning_, authToken);
    plan.decodeSuccess = contentFromChatCompletion;
    // Each retry waits between one and two seconds: the base delay plus jitter from [0, 1). With
    // two attempts there is at most one wait.
    plan.backoffSeconds = [](int) { return std::min(baseDelay + retryJitter(), longestBackoff); };
    // The body is serialized here, once, and copied into each request.
    plan.makeRequest = [url = endpoint_, body = chatBody(text, vocabulary),
                        bearer = "Bearer " + authToken.toUtf8()] {
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", bearer);
        request.setRawHeader("Content-Type", "application/json");
        return CloudRequest{std::move(request), body};
    };
    return CloudCallHandle(CloudCall::start(*network_, std::move(plan), std::move(deliver), this));
}

} // namespace quillo::app
