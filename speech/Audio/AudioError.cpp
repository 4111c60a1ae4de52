/*
 * Builds the readable text for each AudioError kind from the kind and its optional detail. Kinds
 * whose detail is already a full description return it unchanged.
 */
#include "speech/Audio/AudioError.hpp"

namespace quillo::speech {

std::string AudioError::description() const {
    switch (kind_) {
    case Kind::conversionFailed:
        return "Audio conversion failed: " + detail_.value_or("Unknown error");
    case Kind::failedToCreateConverter:
        return "Failed to create audio converter";
    case Kind::failedToCreateBuffer:
        return "Failed to create conversion buffer";
    case Kind::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    case Kind::streamingFailed:
        return "Processing failed: " + detail_.value_or("");
    case Kind::fileReadFailed:
    case Kind::privateFolderUnusable:
        return detail_.value_or("");
    }
    // Reached only when kind_ holds a value outside the enumerators; it falls back to the bare
    // detail.
    return detail_.value_or("");
}

} // namespace quillo::speech
