/*
 * Uploads one recording to the proxy's transcription endpoint through CloudCall. transcribe builds
 * a plan whose makeRequest rebuilds the multipart body with a fresh boundary for each attempt. Its
 * backoff doubles with each failed attempt, and its decoder is transcriptFromVerboseJson. A
 * missing token ends the call at once without any request.
 */
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"

#include "app/Services/Cloud/CloudAnswers.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace quillo::app {

namespace {

constexpr double longestBackoff = 60.0;

// A random UUID makes it very unlikely that the boundary occurs inside the audio bytes.
QByteArray freshBoundary() {
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
}

void appendField(QByteArray& body, const QByteArray& boundary, const QByteArray& name,
                 const QByteArray& value) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
}

QByteArray multipartBody(const QByteArray& boundary, const QByteArray& audio,
                         const std::optional<QString>& prompt) {
    QByteArray body;
    // The 1024 extra bytes leave room for the part headers and the small fields without
    // reallocating.
    body.reserve(audio.size() + 1024);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += audio;
    body += "\r\n";
    appendField(body, boundary, "model", AudioTranscriptionsClient::model);
    // verbose_json is the format that carries the per-segment statistics the decoder filters on.
    appendField(body, boundary, "response_format", "verbose_json");
    appendField(body, boundary, "temperature", "0");
    // An absent or empty prompt leaves the field out entirely.
    if (prompt && !prompt->isEmpty()) {
        appendField(body, boundary, "prompt", prompt->toUtf8());
    }
    // The trailing "--" after the boundary closes the multipart body.
    body += "--" + boundary + "--\r\n";
    return body;
}

} // namespace

AudioTranscriptionsClient::AudioTranscriptionsClient(const ProxyBaseUrl& baseUrl,
                                                     CloudTuning tuning, QObject* parent)
    : QObject(parent), endpoint_(baseUrl.endpoint(path)), tuning_(std::move(tuning)),
      network_(new QNetworkAccessManager(this)) {}

CloudCallHandle AudioTranscriptionsClient::transcribe(QByteArray audioData, QString authToken,
                                                      std::optional<QString> prompt,
                                                      Completion done) {
    auto deliver = typedCompletion<CloudTranscriptionError>(std::move(done));
    // No token means no request, yet the noAuth error still arrives later through the event loop.
    if (authToken.isEmpty()) {
        return CloudCallHandle(CloudCall::finished(
            Unexpected{CloudError::of(CloudErrorKind::noAuth)}, std::move(deliver), this));
    }

    CloudCall::Plan plan = CloudCall::plan(maxRetries, requestTimeout, tuning_, authToken);
    plan.decodeSuccess = transcriptFromVerboseJson;
    // Example: failed attempts 0 to 3 wait about 1, 2, 4 and 8 seconds plus up to one second of
    // jitter; the 60-second cap only matters for larger attempt numbers or other settings.
    plan.backoffSeconds = [](int failedAttempt) {
        return std::min(baseDelay * std::pow(2.0, failedAttempt) + retryJitter(), longestBackoff);
    };
    // The audio is moved into the lambda once and reused by every retry; the bearer header is also
    // built once.
    plan.makeRequest = [url = endpoint_, audio = std::move(audioData),
                        bearer = "Bearer " + authToken.toUtf8(), prompt = std::move(prompt)] {
        const QByteArray boundary = freshBoundary();
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", bearer);
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        return CloudRequest{std::move(request), multipartBody(boundary, audio, prompt)};
    };
    return CloudCallHandle(CloudCall::start(*network_, std::move(plan), std::move(deliver), this));
}

} // namespace quillo::app
