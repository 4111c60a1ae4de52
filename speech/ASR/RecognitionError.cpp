/*
 * Builds RecognitionError values for the kinds that carry a message or a file, and turns each kind
 * into user-facing text. Most kinds with a message add a fixed prefix to it, and the kinds without
 * parameters have fixed sentences. Wrapped audio and network failures pass their own description
 * through unchanged.
 */
#include "speech/ASR/RecognitionError.hpp"

namespace quillo::speech {

RecognitionError RecognitionError::processingFailed(std::string message) {
    return RecognitionError(Kind::processingFailed, std::move(message));
}

RecognitionError RecognitionError::unsupportedPlatform(std::string message) {
    return RecognitionError(Kind::unsupportedPlatform, std::move(message));
}

RecognitionError RecognitionError::streamingConversionFailed(std::string errorDescription) {
    return RecognitionError(Kind::streamingConversionFailed, std::move(errorDescription));
}

RecognitionError RecognitionError::fileAccessFailed(std::filesystem::path file,
                                                    std::string errorDescription) {
    return RecognitionError(Kind::fileAccessFailed, std::move(errorDescription), std::move(file));
}

std::string RecognitionError::description() const {
    switch (kind_) {
    case Kind::processingFailed:
        return "ASR processing failed: " + detail_;
    case Kind::unsupportedPlatform:
        // Here the message is the whole text, with no prefix.
        return detail_;
    case Kind::streamingConversionFailed:
        return "Streaming audio conversion failed: " + detail_;
    case Kind::fileAccessFailed:
        // The path comes first and the underlying error description after it.
        return "Failed to access audio file at " + file_.string() + ": " + detail_;
    case Kind::notInitialized:
        return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
        return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
    case Kind::modelLoadFailed:
        return "Failed to load Parakeet CoreML models.";
    case Kind::modelCompilationFailed:
        return "CoreML model compilation failed after recovery attempts.";
    case Kind::audio:
    case Kind::network:
        return detail_;
    }
    // Reached only for a value outside the listed kinds, which falls back to its detail.
    return detail_;
}

} // namespace quillo::speech
