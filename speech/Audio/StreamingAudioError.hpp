#pragma once

#include <string>

namespace quillo::speech {

// Why a disk-backed source could not be made or read.
struct StreamingAudioError {
    std::string message;

    static StreamingAudioError processingFailed(std::string message) {
        return {std::move(message)};
    }

    std::string description() const { return "Processing failed: " + message; }

    bool operator==(const StreamingAudioError&) const = default;
};

} // namespace quillo::speech
