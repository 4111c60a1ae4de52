#pragma once

#include <cstdint>
#include <string>

namespace quillo::speech {

// Float samples at a rate with a channel count. Every format of ours is 32-bit float.
struct AudioFormat {
    double sampleRate = 16000;
    std::uint32_t channelCount = 1;

    // Mono 16 kHz: what every recogniser input becomes.
    static constexpr AudioFormat standardTarget() { return {16000, 1}; }

    bool isValid() const { return sampleRate > 0 && sampleRate < 1e9 && channelCount > 0; }
    // "44100.0 Hz, 2 ch, float32"
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;
};

} // namespace quillo::speech
