/*
 * Holds a decoder's recurrent state as flat layers x hiddenSize buffers, along with per-decode
 * extras that reset clears.
 */
#include "speech/ASR/TDT/TdtDecoderState.hpp"

#include <algorithm>

namespace quillo::speech {

TdtDecoderState TdtDecoderState::make(std::int32_t layers, std::int32_t hiddenSize) {
    TdtDecoderState state;
    state.layers = layers;
    state.hiddenSize = hiddenSize;
    // A negative layer count or size is clamped to zero, which gives empty buffers.
    const auto size = static_cast<std::size_t>(std::max(layers, 0)) *
                      static_cast<std::size_t>(std::max(hiddenSize, 0));
    state.hiddenState.assign(size, 0.0f);
    state.cellState.assign(size, 0.0f);
    return state;
}

// Keeps the buffer sizes, so a state can be reused across decodes without reallocating.
void TdtDecoderState::reset() {
    std::ranges::fill(hiddenState, 0.0f);
    std::ranges::fill(cellState, 0.0f);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
    boostingState = 0;
}

} // namespace quillo::speech
