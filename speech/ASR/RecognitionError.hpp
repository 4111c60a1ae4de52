#pragma once

#include "ml/MLError.hpp"
#include "speech/Audio/AudioError.hpp"

#include <filesystem>
#include <string>

namespace quillo::speech {

// Why a transcription failed: the engine's own reason, or the failure of the part underneath it
// (the audio, a network run), whose description is passed on unchanged. Audio and network
// failures convert implicitly, so `return Unexpected{error};` works for them too.
class RecognitionError {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
        audio,   // the audio could not be read, converted or streamed
        network, // a network run failed
    };

    RecognitionError() : RecognitionError(Kind::processingFailed, "unknown failure") {}
    RecognitionError(const AudioError& error)
        : RecognitionError(Kind::audio, error.description()) {}
    RecognitionError(const ml::MLError& error)
        : RecognitionError(Kind::network, error.description) {}

    static RecognitionError processingFailed(std::string message);
    static RecognitionError unsupportedPlatform(std::string message);
    static RecognitionError streamingConversionFailed(std::string errorDescription);
    static RecognitionError fileAccessFailed(std::filesystem::path file,
                                             std::string errorDescription);
    static RecognitionError notInitialized() { return RecognitionError(Kind::notInitialized); }
    static RecognitionError invalidAudioData() { return RecognitionError(Kind::invalidAudioData); }
    static RecognitionError modelLoadFailed() { return RecognitionError(Kind::modelLoadFailed); }
    static RecognitionError modelCompilationFailed() {
        return RecognitionError(Kind::modelCompilationFailed);
    }

    Kind kind() const { return kind_; }
    // The message of processingFailed and unsupportedPlatform, or the wrapped error's description.
    const std::string& detail() const { return detail_; }
    const std::filesystem::path& file() const { return file_; }

    std::string description() const;

    bool operator==(const RecognitionError&) const = default;

private:
    explicit RecognitionError(Kind kind, std::string detail = {}, std::filesystem::path file = {})
        : kind_(kind), detail_(std::move(detail)), file_(std::move(file)) {}

    Kind kind_;
    std::string detail_;
    std::filesystem::path file_;
};

} // namespace quillo::speech
