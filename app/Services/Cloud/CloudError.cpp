/*
 * Decides which cloud failures a retry loop may try again, and words a failure for a person.
 * Network, API, server and missing-token texts are fixed here. The remaining kinds take the
 * wording a client passes in CloudErrorTexts, so both clients share one mapping and differ only in
 * those texts.
 */
#include "app/Services/Cloud/CloudError.hpp"

namespace quillo::app {

// Retryable kinds are those a later attempt may cure. Every enumerator is listed in the switch, so
// a compiler's switch warning can flag a new kind that was left out.
bool CloudError::isRetryable() const noexcept {
    switch (kind) {
    case CloudErrorKind::networkError:
    case CloudErrorKind::rateLimited:
    case CloudErrorKind::serverError:
    case CloudErrorKind::emptyResponse:
        return true;
    case CloudErrorKind::apiError:
    case CloudErrorKind::noAuth:
    case CloudErrorKind::invalidResponse:
    case CloudErrorKind::maxRetriesExceeded:
    case CloudErrorKind::cancelled:
        return false;
    }
    return false;
}

QString describe(const CloudError& error, const CloudErrorTexts& texts) {
    switch (error.kind) {
    case CloudErrorKind::networkError:
        return QStringLiteral("Network error: ") + error.message;
    case CloudErrorKind::apiError:
        return error.message;
    case CloudErrorKind::serverError:
        // For example, CloudError::server(503) reads "Server error (503)".
        return QStringLiteral("Server error (%1)").arg(error.status);
    case CloudErrorKind::noAuth:
        // Where to put a token, since nothing else will work until there is one.
        return QStringLiteral("No API token for the Quillo proxy: set the environment variable "
                              "QUILLO_API_TOKEN, or save the token in Settings (it is kept in the "
                              "system keyring)");
    case CloudErrorKind::rateLimited:
        return QString::fromUtf8(texts.rateLimited);
    case CloudErrorKind::invalidResponse:
        return QString::fromUtf8(texts.invalidResponse);
    case CloudErrorKind::emptyResponse:
        return QString::fromUtf8(texts.emptyResponse);
    case CloudErrorKind::maxRetriesExceeded:
        return QString::fromUtf8(texts.maxRetriesExceeded);
    case CloudErrorKind::cancelled:
        return QString::fromUtf8(texts.cancelled);
    }
    // Reached only for a value outside the enumerators.
    return {};
}

} // namespace quillo::app
