#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillo::speech {

// The prediction network's state that outlives one window: the LSTM state, the last token fed,
// the network's output cached for it, how far the previous window's decode ran past its last
// frame and where the emitted tokens have led in the vocabulary-boosting tree.
struct TdtDecoderState {
    std::int32_t layers = 0;
    std::int32_t hiddenSize = 0;
    std::vector<float> hiddenState; // [layers, hidden]
    std::vector<float> cellState;   // [layers, hidden]
    std::optional<int> lastToken;
    std::optional<std::vector<float>> predictorOutput; // [hidden]
    std::optional<int> timeJump;
    // The boosting tree's state after the tokens emitted so far (its root when boosting is off),
    // carried from window to window of a request like the LSTM state.
    std::int32_t boostingState = 0;

    // A zero state for a prediction network of this size.
    static TdtDecoderState make(std::int32_t layers, std::int32_t hiddenSize);

    // Zeroes the LSTM state and forgets the token, the cached output, the time jump and the
    // boosting tree's state.
    void reset();
};

} // namespace quillo::speech
