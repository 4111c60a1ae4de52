#pragma once

#include "app/Services/Cloud/CloudError.hpp"
#include "base/Expected.hpp"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace quillo::app {

// Maps a wait the retry rules ask for (seconds) to the time actually waited. The default waits
// for real; tests record the request and wait for nothing.
using RetryWait = std::function<std::chrono::milliseconds(double seconds)>;
std::chrono::milliseconds realRetryWait(double seconds);

// Up to one second, at random, added to a back-off so clients that failed together do not all
// come back at the same moment.
double retryJitter();

// Knobs a client exposes so the suite need not sit through real time-outs and back-offs.
struct CloudTuning {
    std::optional<std::chrono::milliseconds> requestTimeout; // the client's own when unset
    RetryWait retryWait = realRetryWait;
};

// What one request to the proxy came back with.
struct HttpExchange {
    std::optional<QString> transportError; // set when no HTTP answer arrived
    int status = 0;
    QByteArray retryAfter; // the raw "Retry-After" header, empty when absent
    QByteArray body;
};

// Reads a numeric "Retry-After" (seconds); an HTTP date, garbage, a negative or a non-finite
// number gives none.
std::optional<double> parseRetryAfter(const QByteArray& header);

// Turns an exchange into the client's outcome: transport failures, 429, gateway statuses and
// error bodies the same way for both clients; a 200 body through the client's own decoder.
using SuccessDecoder = std::function<Expected<QString, CloudError>(const QByteArray& body)>;
Expected<QString, CloudError> interpretExchange(const HttpExchange& exchange,
                                                const SuccessDecoder& decodeSuccess);

// One request as a client builds it, fresh for every attempt.
struct CloudRequest {
    QNetworkRequest request;
    QByteArray body;
};

// One call to the proxy with its retries: send, read the answer, wait, send again, until a
// result, an error that time will not fix, the last attempt, or cancel(). Lives on the thread
// that started it (the main thread); the completion runs there once, then the call deletes
// itself.
class CloudCall : public QObject {
    Q_OBJECT
public:
    using Result = Expected<QString, CloudError>;
    using Completion = std::function<void(Result)>;

    struct Plan {
        int maxAttempts = 1;
        std::chrono::milliseconds requestTimeout{0}; // longest silence from the server
        std::function<CloudRequest()> makeRequest;
        SuccessDecoder decodeSuccess;
        std::function<double(int failedAttempt)> backoffSeconds; // when the server gave no wait
        RetryWait retryWait;
        QString secret; // never echoed back in an error text
    };

    // The parts every client sets alike; the caller adds the request, decoder and back-off.
    static Plan plan(int maxAttempts, std::chrono::milliseconds ownTimeout,
                     const CloudTuning& tuning, QString secret);

    static CloudCall* start(QNetworkAccessManager& network, Plan plan, Completion done,
                            QObject* parent);
    // A call decided before any request (no token, nothing to format), still delivered later
    // so callers see one order of events.
    static CloudCall* finished(Result result, Completion done, QObject* parent);

    void cancel();

private:
    CloudCall(QNetworkAccessManager* network, Plan plan, Completion done, QObject* parent);

    void sendAttempt();
    void onReplyFinished();
    void onAttemptResult(Result result);
    void onTimedOut();
    void dropReply();
    void finish(Result result);

    QPointer<QNetworkAccessManager> network_;
    Plan plan_;
    Completion done_;
    int attempt_ = 0;
    bool finished_ = false;
    QPointer<QNetworkReply> reply_;
    QTimer idleTimer_;
    QTimer waitTimer_;
};

// Adapts a client's typed completion (CloudTranscriptionError, LLMError) to the call's shared one.
template <typename Error>
CloudCall::Completion typedCompletion(std::function<void(Expected<QString, Error>)> done) {
    return [done = std::move(done)](CloudCall::Result result) {
        if (result) {
            done(std::move(result).value());
        } else {
            done(Unexpected{Error{std::move(result).error()}});
        }
    };
}

// What a caller keeps to stop a call it no longer needs; harmless once the call has ended.
class CloudCallHandle {
public:
    CloudCallHandle() = default;
    explicit CloudCallHandle(CloudCall* call) : call_(call) {}

    void cancel();
    bool isRunning() const { return !call_.isNull(); }

private:
    QPointer<CloudCall> call_;
};

} // namespace quillo::app
