/*
 * Classifies which cloud failure kinds a later attempt may cure, and gives the fixed text shown
 * when no API token is available. Network, rate-limit, server and empty-response failures count as
 * retryable; the rest are final.
 */
#include "app/Services/CloudError.hpp"

namespace quillo::app {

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

QString noAuthDescription() {
    return QStringLiteral("No API token for the Quillo proxy: set the environment variable "
                          "QUILLO_API_TOKEN, or save the token in Settings (it is kept in the "
                          "system keyring)");
}

} // namespace quillo::app
