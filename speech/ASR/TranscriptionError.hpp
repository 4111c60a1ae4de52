#pragma once

#include "ml/MLError.hpp"
#include "speech/ASR/ASRError.hpp"
#include "speech/Audio/AudioConverterError.hpp"
#include "speech/Audio/AudioFileReader.hpp"
#include "speech/Audio/StreamingAudioError.hpp"

#include <optional>
#include <string>
#include <variant>

namespace quillo::speech {

// Why a transcription failed: the engine's own recognition error, or the error of the part that
// failed underneath it (audio file, conversion, disk-backed source, network run),
// passed on unchanged. Each converts implicitly, so `return Unexpected{error};` works for all.
class TranscriptionError {
public:
    using Cause = std::variant<ASRError, AudioFileError, AudioConverterError, StreamingAudioError,
                               ml::MLError>;

    TranscriptionError() : cause_(ASRError::processingFailed("unknown failure")) {}
    TranscriptionError(ASRError error) : cause_(std::move(error)) {}
    TranscriptionError(AudioFileError error) : cause_(std::move(error)) {}
    TranscriptionError(AudioConverterError error) : cause_(std::move(error)) {}
    TranscriptionError(StreamingAudioError error) : cause_(std::move(error)) {}
    TranscriptionError(ml::MLError error) : cause_(std::move(error)) {}

    const Cause& cause() const { return cause_; }
    // The recognition error, when the engine itself raised one.
    const ASRError* asrError() const { return std::get_if<ASRError>(&cause_); }
    bool is(ASRError::Kind kind) const {
        const auto* error = asrError();
        return error != nullptr && error->kind() == kind;
    }

    std::string description() const;

private:
    Cause cause_;
};

} // namespace quillo::speech
