#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillo::speech {

// Averages `frames` interleaved frames of `channels` channels into `mono`:
// mono[i] = (1 / channels) × (sum of the channels at i), in single precision.
void mixToMono(std::span<const float> interleaved, std::uint32_t channels, std::size_t frames,
               std::span<float> mono);

// Copies channel `channel` of `frames` interleaved frames into `out`.
void copyChannel(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel,
                 std::size_t frames, std::span<float> out);

} // namespace quillo::speech
