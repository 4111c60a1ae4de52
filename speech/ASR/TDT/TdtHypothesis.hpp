#pragma once

#include "speech/ASR/TDT/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace quillo::speech {

// What one decode emitted, token by token.
struct TdtHypothesis {
    float score = 0; // sum of the emitted tokens' confidences
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState; // the state as decoding left it (arrays shared)
    std::vector<int> timestamps;             // encoder frame + the call's global frame offset
    std::vector<int> tokenDurations;         // left empty by the decoder
    std::vector<float> tokenConfidences;     // probabilities clamped to [0, 1]
    // With vocabulary boosting: per token, whether the boosting chose it over the joint's own
    // best label. Empty without boosting.
    std::vector<bool> boostedTokens;
    std::optional<int> lastToken;
};

} // namespace quillo::speech
