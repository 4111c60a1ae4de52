#pragma once

#include "base/Expected.hpp"
#include "ml/FeatureProvider.hpp"
#include "ml/MultiArray.hpp"
#include "speech/ASR/ANEOptimizer.hpp"

#include <cstdint>
#include <optional>

namespace quillo::speech {

// The prediction network's state that outlives one decode: the LSTM arrays, the last token fed,
// the decoder output cached for it, how far the previous decode ran past its last frame and where
// the emitted tokens have led in the vocabulary-boosting tree. Copies share the arrays.
struct TdtDecoderState {
    static constexpr std::int64_t defaultLayers = 2;
    static constexpr std::int64_t defaultHiddenSize = 640;

    ml::MultiArrayRef hiddenState; // layers x 1 x hidden, float32
    ml::MultiArrayRef cellState;   // same
    std::optional<int> lastToken;
    ml::MultiArrayRef predictorOutput; // null when absent
    std::optional<int> timeJump;
    // The boosting tree's state after the tokens emitted so far (its root when boosting is off),
    // carried from window to window of a request like the LSTM state.
    std::int32_t boostingState = 0;

    // Zero-filled aligned arrays; the sizes follow the loaded decoder (2 x 640 for the real one).
    static Expected<TdtDecoderState, ANEOptimizerError>
    make(std::int64_t layers = defaultLayers, std::int64_t hiddenSize = defaultHiddenSize);

    // Zeroes both arrays and forgets the token, the cached output, the time jump and the
    // boosting tree's state.
    void reset();
    // Takes the new LSTM state from a decoder prediction ("h_out", "c_out"); an output that is
    // missing leaves the old array in place.
    void update(const ml::FeatureProvider& decoderOutput);

    std::int64_t layers() const { return hiddenState ? hiddenState->shape()[0] : 0; }
    std::int64_t hiddenSize() const { return hiddenState ? hiddenState->shape()[2] : 0; }
};

} // namespace quillo::speech
