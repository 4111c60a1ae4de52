#pragma once

#include "speech/Audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillo::speech {

// A block of audio in memory: `frameLength` frames of interleaved float samples.
struct PcmBuffer {
    AudioFormat format;
    std::size_t frameLength = 0;
    std::vector<float> samples; // frameLength × channelCount, interleaved

    // False when the samples cannot hold the frames the buffer claims.
    bool hasChannelData() const {
        return format.channelCount > 0 && samples.size() / format.channelCount >= frameLength;
    }
};

} // namespace quillo::speech
