/*
 * Reduces interleaved frames to a single channel, either by averaging all channels or by picking
 * one of them out.
 */
#include "speech/Audio/ChannelMix.hpp"

#include <algorithm>

namespace quillo::speech {

void mixToMono(std::span<const float> interleaved, std::uint32_t channels, std::size_t frames,
               std::span<float> mono) {
    // Mono input is copied unchanged, which avoids a pointless multiply by 1.
    if (channels == 1) {
        std::copy_n(interleaved.begin(), frames, mono.begin());
        return;
    }
    // Each frame is multiplied by a precomputed reciprocal. For example, stereo 0.5 and 0.3 give
    // 0.5 × 0.8 = 0.4.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved.data() + i * channels;
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        mono[i] = scale * sum;
    }
}

void copyChannel(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel,
                 std::size_t frames, std::span<float> out) {
    for (std::size_t i = 0; i < frames; ++i) {
        // Precondition: interleaved holds frames × channels samples, channel < channels, and out
        // holds at least frames.
        out[i] = interleaved[i * channels + channel];
    }
}

} // namespace quillo::speech
