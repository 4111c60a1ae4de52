/*
 * Words the formatting client's failures through the shared describe(), passing terser texts for
 * the client-specific kinds.
 */
#include "app/Services/Cloud/LLMError.hpp"

namespace quillo::app {

QString LLMError::description() const {
    static constexpr CloudErrorTexts texts{
        .rateLimited = "Rate limited",
        .invalidResponse = "Invalid response",
        .emptyResponse = "Empty response",
        .maxRetriesExceeded = "Failed after retries",
        .cancelled = "Formatting cancelled",
    };
    return describe(*this, texts);
}

} // namespace quillo::app
