/*
 * Runs one HTTP POST with retries, time-outs and cancellation, and turns whatever comes back into
 * a value or a CloudError. start sends the first attempt. Each reply or idle time-out goes through
 * onAttemptResult, which either finishes or arms waitTimer_, whose expiry sends the next attempt.
 * finish is the single exit: it stops both timers, aborts any reply, scrubs the token from API
 * messages and queues the completion, after which the object deletes itself. interpretExchange,
 * parseRetryAfter and realRetryWait are the side-effect-free steps of that path.
 */
#include "app/Services/Cloud/CloudCall.hpp"

#include "app/Services/Cloud/CloudAnswers.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quillo::app {

namespace {

// Qt reports the HTTP statuses it dislikes as errors too: the content and server ranges of its
// enum, and the two it files under protocol and proxy (400 and 407). Every other error means no
// complete HTTP answer arrived, even when a status line did.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    // Statuses such as 404 or 400 come back as these codes, yet a full answer with a body did
    // arrive, so they are read as HTTP answers rather than transport failures.
    const bool fromHttpStatus = (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
                                error == QNetworkReply::ProtocolInvalidOperationError ||
                                error == QNetworkReply::ProxyAuthenticationRequiredError;
    return error != QNetworkReply::NoError && !fromHttpStatus;
}

} // namespace

std::chrono::milliseconds realRetryWait(double seconds) {
    // Rounds up to whole milliseconds and clamps: 1.2345 s gives 1235 ms, and a negative wait
    // gives 0.
    const double ms = std::ceil(seconds * 1000.0);
    constexpr double longest = std::numeric_limits<int>::max(); // what QTimer can hold
    return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 0.0, longest)));
}

double retryJitter() {
    return QRandomGenerator::global()->generateDouble();
}

std::optional<double> parseRetryAfter(const QByteArray& header) {
    bool ok = false;
    // Only a plain number of seconds is understood: "1.5" gives 1.5, while a date form or "-3"
    // gives nullopt, and the caller then falls back to its own backoff.
    const double seconds = header.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.0) {
        return std::nullopt;
    }
    return seconds;
}

Expected<QString, CloudError> interpretExchange(const HttpExchange& exchange,
                                                const SuccessDecoder& decodeSuccess) {
    if (exchange.transportError) {
        return Unexpected{CloudError::network(*exchange.transportError)};
    }
    // Only 500, 502, 503 and 504 count as server errors; 501 and other statuses fall through to
    // the default path below.
    switch (exchange.status) {
    case 500:
    case 502:
    case 503:
    case 504:
        return Unexpected{CloudError::server(exchange.status)};
    case 429:
        return Unexpected{CloudError::rateLimited(parseRetryAfter(exchange.retryAfter))};
    case 200:
        return decodeSuccess(exchange.body);
    default:
        break;
    }
    // Any other status, including a 2xx other than 200, becomes an API error carrying the server's
    // message or, for example, "HTTP 404".
    QString message =
        errorBodyMessage(exchange.body).value_or(QStringLiteral("HTTP %1").arg(exchange.status));
    return Unexpected{CloudError::api(std::move(message))};
}

CloudCall::CloudCall(QNetworkAccessManager* network, Plan plan, Completion done, QObject* parent)
    : QObject(parent), network_(network), plan_(std::move(plan)), done_(std::move(done)) {
    idleTimer_.setSingleShot(true);
    waitTimer_.setSingleShot(true);
    connect(&idleTimer_, &QTimer::timeout, this, &CloudCall::onTimedOut);
    connect(&waitTimer_, &QTimer::timeout, this, &CloudCall::sendAttempt);
}

CloudCall::Plan CloudCall::plan(int maxAttempts, std::chrono::milliseconds ownTimeout,
                                const CloudTuning& tuning, QString secret) {
    Plan plan;
    plan.maxAttempts = maxAttempts;
    // A tuning override takes precedence over the client's own time-out.
    plan.requestTimeout = tuning.requestTimeout.value_or(ownTimeout);
    plan.retryWait = tuning.retryWait;
    plan.secret = std::move(secret);
    return plan;
}

CloudCall* CloudCall::start(QNetworkAccessManager& network, Plan plan, Completion done,
                            QObject* parent) {
    auto* call = new CloudCall(&network, std::move(plan), std::move(done), parent);
    // With no attempts allowed, the call fails at once without touching the network, yet still
    // delivers through the event loop.
    if (call->plan_.maxAttempts <= 0) {
        call->finish(Unexpected{CloudError::of(CloudErrorKind::maxRetriesExceeded)});
    } else {
        call->sendAttempt();
    }
    return call;
}

CloudCall* CloudCall::finished(Result result, Completion done, QObject* parent) {
    // No network and an empty plan: this call exists only to deliver a ready result
    // asynchronously.
    auto* call = new CloudCall(nullptr, Plan{}, std::move(done), parent);
    call->finish(std::move(result));
    return call;
}

void CloudCall::cancel() {
    // Once the call is finished, cancelling does nothing, so done cannot be called a second time
    // from here.
    if (!finished_) {
        finish(Unexpected{CloudError::of(CloudErrorKind::cancelled)});
    }
}

void CloudCall::sendAttempt() {
    if (network_.isNull()) {
        finish(Unexpected{CloudError::network(QStringLiteral("network access is gone"))});
        return;
    }
    // The request is built anew for every attempt.
    CloudRequest request = plan_.makeRequest();
    // Follow a redirect only within the proxy's own origin, so the token stays with it.
    request.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::SameOriginRedirectPolicy);
    reply_ = network_->post(request.request, request.body);
    // Parenting the reply to the call ties the reply's lifetime to the call's.
    reply_->setParent(this);
    connect(reply_, &QNetworkReply::finished, this, &CloudCall::onReplyFinished);
    // The time-out counts silence, not total time: a slow upload that keeps moving goes on.
    auto stillMoving = [this] { idleTimer_.start(); };
    connect(reply_, &QNetworkReply::uploadProgress, this, stillMoving);
    connect(reply_, &QNetworkReply::downloadProgress, this, stillMoving);
    idleTimer_.start(plan_.requestTimeout);
}

void CloudCall::onReplyFinished() {
    idleTimer_.stop();
    // reply_ is cleared first so a later finish does not abort a reply that has already completed;
    // deleteLater keeps the reply readable for the rest of this method.
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->deleteLater();

    HttpExchange exchange;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived, whatever the error code says.
    if (!status.isValid() || isTransportFailure(reply->error())) {
        exchange.transportError = reply->errorString();
    } else {
        exchange.status = status.toInt();
        exchange.retryAfter = reply->rawHeader("Retry-After");
        exchange.body = reply->readAll();
    }
    onAttemptResult(interpretExchange(exchange, plan_.decodeSuccess));
}

void CloudCall::onTimedOut() {
    // Disconnects before aborting, so the aborted reply's finished signal does not count as a
    // second result for this attempt.
    dropReply();
    onAttemptResult(Unexpected{CloudError::network(QStringLiteral("The request timed out."))});
}

void CloudCall::onAttemptResult(Result result) {
    // attempt_ counts attempts made. Example with maxAttempts 2: a first retryable failure leaves
    // attempt_ at 1 and schedules a retry; a second failure leaves it at 2 and finishes.
    const int failedAttempt = attempt_++;
    if (result || !result.error().isRetryable() || attempt_ >= plan_.maxAttempts) {
        finish(std::move(result));
        return;
    }
    const CloudError& error = result.error();
    // A server's Retry-After takes precedence over the plan's backoff and is not capped by it.
    const double seconds = error.kind == CloudErrorKind::rateLimited && error.retryAfter
                               ? *error.retryAfter
                               : plan_.backoffSeconds(failedAttempt);
    waitTimer_.start(plan_.retryWait(seconds));
}

void CloudCall::dropReply() {
    idleTimer_.stop();
    if (reply_) {
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void CloudCall::finish(Result result) {
    // Set before anything else, so a cancel arriving from here on does nothing.
    finished_ = true;
    waitTimer_.stop();
    dropReply();
    // A server may quote the key it refused; that text is shown to the user.
    if (!result && result.error().kind == CloudErrorKind::apiError && !plan_.secret.isEmpty()) {
        CloudError error = std::move(result).error();
        // Example: with secret "abc", the message "key abc refused" becomes "key [token] refused".
        error.message.replace(plan_.secret, QStringLiteral("[token]"));
        result = Unexpected{std::move(error)};
    }
    // Always from the event loop, never from inside the caller's own call or cancel().
    QMetaObject::invokeMethod(
        this,
        [this, result = std::move(result)]() mutable {
            // done is moved out first so it runs at most once; the deletion requested next waits
            // for the event loop, so this object is still valid while done runs.
            Completion done = std::move(done_);
            deleteLater();
            if (done) {
                done(std::move(result));
            }
        },
        Qt::QueuedConnection);
}

void CloudCallHandle::cancel() {
    // call_ is checked first, so cancelling a handle that has no call does nothing.
    if (call_) {
        call_->cancel();
    }
}

} // namespace quillo::app
