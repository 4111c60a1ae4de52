#pragma once

#include <QString>

#include <optional>

namespace quillo::app {

// The ways a call to the proxy can fail, shared by the transcription and formatting clients.
// Each client gives the cases its own description texts (CloudTranscriptionError, LLMError).
enum class CloudErrorKind {
    networkError,       // no HTTP answer: refused, reset, timed out, TLS failure...
    apiError,           // the server refused the request and said why (or "HTTP <status>")
    rateLimited,        // 429, with the server's Retry-After when it gave a number
    serverError,        // 500, 502, 503, 504
    noAuth,             // no token to send
    invalidResponse,    // an answer we cannot read
    emptyResponse,      // a readable answer holding no text
    maxRetriesExceeded, // the retry loop ended without an attempt
    cancelled,          // the caller gave up while we were sending or waiting
};

struct CloudError {
    CloudErrorKind kind = CloudErrorKind::invalidResponse;
    QString message;                  // transport description (networkError) or server text
    int status = 0;                   // HTTP status for serverError
    std::optional<double> retryAfter; // seconds, rateLimited only

    static CloudError of(CloudErrorKind kind) { return CloudError{kind, {}, 0, std::nullopt}; }
    static CloudError network(QString description) {
        return CloudError{CloudErrorKind::networkError, std::move(description), 0, std::nullopt};
    }
    static CloudError api(QString message) {
        return CloudError{CloudErrorKind::apiError, std::move(message), 0, std::nullopt};
    }
    static CloudError server(int status) {
        return CloudError{CloudErrorKind::serverError, {}, status, std::nullopt};
    }
    static CloudError rateLimited(std::optional<double> retryAfter) {
        return CloudError{CloudErrorKind::rateLimited, {}, 0, retryAfter};
    }

    // Network failures, 429, 5xx gateway statuses and empty results may pass with time.
    bool isRetryable() const noexcept;

    bool operator==(const CloudError&) const = default;
};

// The texts that differ between the two clients; the rest are worded alike.
struct CloudErrorTexts {
    const char* rateLimited;
    const char* invalidResponse;
    const char* emptyResponse;
    const char* maxRetriesExceeded;
    const char* cancelled;
};

// The text a person reads for `error`.
QString describe(const CloudError& error, const CloudErrorTexts& texts);

} // namespace quillo::app
