/*
 * Builds the message for an LLMError from its kind. Only networkError and apiError show the stored
 * message, and serverError shows the status number; each other kind has a fixed text.
 */
#include "app/Services/LLMError.hpp"

namespace quillo::app {

QString LLMError::description() const {
    switch (kind) {
    case CloudErrorKind::networkError:
        return QStringLiteral("Network error: ") + message;
    case CloudErrorKind::apiError:
        return message;
    case CloudErrorKind::rateLimited:
        return QStringLiteral("Rate limited");
    case CloudErrorKind::serverError:
        return QStringLiteral("Server error (%1)").arg(status);
    case CloudErrorKind::noAuth:
        return noAuthDescription();
    case CloudErrorKind::invalidResponse:
        return QStringLiteral("Invalid response");
    case CloudErrorKind::emptyResponse:
        return QStringLiteral("Empty response");
    case CloudErrorKind::maxRetriesExceeded:
        return QStringLiteral("Failed after retries");
    case CloudErrorKind::cancelled:
        return QStringLiteral("Formatting cancelled");
    }
    // Reached only for a kind value outside the listed cases, which gives an empty string.
    return {};
}

} // namespace quillo::app
