/*
 * Turns whichever cause a TranscriptionError holds into text by visiting the variant with one
 * overload per alternative, reading a description method or field as each error type provides it.
 */
#include "speech/ASR/TranscriptionError.hpp"

namespace quillo::speech {

namespace {

struct Describe {
    std::string operator()(const ASRError& error) const { return error.description(); }
    std::string operator()(const AudioFileError& error) const { return error.description; }
    std::string operator()(const AudioConverterError& error) const { return error.description(); }
    std::string operator()(const StreamingAudioError& error) const { return error.description(); }
    std::string operator()(const ml::MLError& error) const { return error.description; }
};

} // namespace

std::string TranscriptionError::description() const {
    // std::visit needs an overload for every alternative, so adding one without a case here fails
    // to compile.
    return std::visit(Describe{}, cause_);
}

} // namespace quillo::speech
