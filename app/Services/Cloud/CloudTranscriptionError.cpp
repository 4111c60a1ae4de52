/*
 * Gives the transcription client's failures their user-facing wording by handing its own texts to
 * the shared describe(), which supplies the common cases.
 */
#include "app/Services/Cloud/CloudTranscriptionError.hpp"

namespace quillo::app {

QString CloudTranscriptionError::description() const {
    static constexpr CloudErrorTexts texts{
        .rateLimited = "Rate limited, please wait",
        .invalidResponse = "Invalid response from server",
        .emptyResponse = "Empty transcription",
        .maxRetriesExceeded = "Transcription failed after retries",
        .cancelled = "Transcription cancelled",
    };
    return describe(*this, texts);
}

} // namespace quillo::app
