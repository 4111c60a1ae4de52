/*
 * Builds ASRError values and renders their descriptions for people. The factories here fill the
 * detail, or the detail and the file, from their arguments. description() picks a fixed sentence
 * or a prefix per kind, combined with that stored detail and file.
 */
#include "speech/ASR/ASRError.hpp"

namespace quillo::speech {

ASRError ASRError::processingFailed(std::string message) {
    return ASRError(Kind::processingFailed, std::move(message));
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    return ASRError(Kind::unsupportedPlatform, std::move(message));
}

ASRError ASRError::streamingConversionFailed(std::string errorDescription) {
    return ASRError(Kind::streamingConversionFailed, std::move(errorDescription));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::string errorDescription) {
    return ASRError(Kind::fileAccessFailed, std::move(errorDescription), std::move(file));
}

std::string ASRError::description() const {
    switch (kind_) {
    case Kind::processingFailed:
        // The wrapped message follows a fixed prefix: processingFailed("timeout") reads "ASR
        // processing failed: timeout".
        return "ASR processing failed: " + detail_;
    case Kind::unsupportedPlatform:
        // Platform messages are shown as given, with no prefix.
        return detail_;
    case Kind::streamingConversionFailed:
        return "Streaming audio conversion failed: " + detail_;
    case Kind::fileAccessFailed:
        return "Failed to access audio file at " + file_.string() + ": " + detail_;
    // The four kinds from here on carry no detail, so their text is fixed.
    case Kind::notInitialized:
        return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
        return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
    case Kind::modelLoadFailed:
        return "Failed to load Parakeet CoreML models.";
    case Kind::modelCompilationFailed:
        return "CoreML model compilation failed after recovery attempts.";
    }
    // Reached only for a kind value outside the enumerators; it falls back to the stored detail.
    return detail_;
}

} // namespace quillo::speech
