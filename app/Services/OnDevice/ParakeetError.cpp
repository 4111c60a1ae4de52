/*
 * Builds the text the user reads for each error kind, appending the stored detail to the kinds
 * that carry one.
 */
#include "app/Services/OnDevice/ParakeetError.hpp"

namespace quillo::app {

QString ParakeetError::description() const {
    switch (kind_) {
    case Kind::audioProcessingFailed:
        return QStringLiteral("Audio processing failed: ") + detail_;
    case Kind::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + detail_;
    case Kind::modelNotFound:
        return QStringLiteral("Parakeet model not found at ") + detail_;
    case Kind::modelNotLoaded:
        return QStringLiteral("Parakeet model not loaded");
    case Kind::modelNotInstalled:
        return QStringLiteral("The speech model is not installed. Download it in Settings to "
                              "dictate on this computer.");
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer, and
    // gives an empty text.
    return {};
}

} // namespace quillo::app
