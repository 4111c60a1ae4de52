#pragma once

#include "app/Services/Cloud/CloudCall.hpp"
#include "app/Services/Cloud/CloudTranscriptionError.hpp"
#include "app/Services/Cloud/ProxyBaseUrl.hpp"
#include "base/Expected.hpp"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace quillo::app {

// Transcribes a recording on the proxy's Whisper endpoint when the on-device model is not
// installed. Uploads the WAV as a multipart form, asks for per-segment statistics, drops the
// segments that are likely silence or guesswork, and retries what time may fix.
class AudioTranscriptionsClient : public QObject {
    Q_OBJECT
public:
    using Result = Expected<QString, CloudTranscriptionError>;
    using Completion = std::function<void(Result)>;

    static constexpr const char16_t* path = u"/v1/audio/transcriptions";
    static constexpr const char* model = "whisper-large-v3";
    static constexpr int maxRetries = 5; // attempts
    static constexpr double baseDelay = 1.0;
    static constexpr double noSpeechThreshold = 0.6;
    static constexpr double avgLogprobThreshold = -1.5;
    static constexpr std::chrono::seconds requestTimeout{120};

    explicit AudioTranscriptionsClient(const ProxyBaseUrl& baseUrl, CloudTuning tuning = {},
                                       QObject* parent = nullptr);

    const QUrl& endpoint() const { return endpoint_; }

    // Sends audioData (the WAV file's bytes) with the vocabulary prompt, if any. `done` runs
    // once on this object's thread with the transcript, untrimmed, or the failure; never from
    // inside this call. The handle cancels the upload or the wait between attempts.
    CloudCallHandle transcribe(QByteArray audioData, QString authToken,
                               std::optional<QString> prompt, Completion done);

private:
    QUrl endpoint_;
    CloudTuning tuning_;
    QNetworkAccessManager* network_;
};

} // namespace quillo::app
