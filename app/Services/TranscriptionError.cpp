/*
 * Turns a cloud transcription failure into the text the user sees, chosen by the error's kind;
 * only network and API errors show the message they carry, and server errors show the status
 * number.
 */
#include "app/Services/TranscriptionError.hpp"

namespace quillo::app {

QString TranscriptionError::description() const {
    switch (kind) {
    case CloudErrorKind::networkError:
        return QStringLiteral("Network error: ") + message;
    case CloudErrorKind::apiError:
        return message;
    case CloudErrorKind::rateLimited:
        return QStringLiteral("Rate limited, please wait");
    case CloudErrorKind::serverError:
        return QStringLiteral("Server error (%1)").arg(status);
    case CloudErrorKind::noAuth:
        return noAuthDescription();
    case CloudErrorKind::invalidResponse:
        return QStringLiteral("Invalid response from server");
    case CloudErrorKind::emptyResponse:
        return QStringLiteral("Empty transcription");
    case CloudErrorKind::maxRetriesExceeded:
        return QStringLiteral("Transcription failed after retries");
    case CloudErrorKind::cancelled:
        return QStringLiteral("Transcription cancelled");
    }
    // Reached only for a kind value outside the listed enumerators, which yields an empty string.
    return {};
}

} // namespace quillo::app
