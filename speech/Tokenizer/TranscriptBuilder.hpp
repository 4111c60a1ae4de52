#pragma once

#include "speech/ASR/ASRResult.hpp"
#include "speech/Tokenizer/PieceTable.hpp"
#include "speech/Tokenizer/TokenTiming.hpp"

#include <span>
#include <string>
#include <vector>

namespace quillo::speech {

// Turns decoded tokens into what a recognition gives back: the text, each piece's timing and
// the result's confidence.
class TranscriptBuilder {
public:
    explicit TranscriptBuilder(PieceTable pieces) : pieces_(std::move(pieces)) {}

    // The text of the tokens, pieces joined as the tokenizer would.
    std::string text(std::span<const int> tokens) const;
    // One timing per token in frame order (80 ms frames); `durations` may be empty. Tokens,
    // frames and confidences of different lengths give none.
    std::vector<TokenTiming> timings(std::span<const int> tokens, std::span<const int> frames,
                                     std::span<const float> confidences,
                                     std::span<const int> durations) const;
    // 0.1 for empty text; the mean confidence in [0.1, 1]; 0.5 (with a warning) when the
    // confidences do not match the tokens.
    static float confidence(const std::string& text, std::span<const float> confidences,
                            std::size_t tokenCount);

    // The whole result of these tokens for `duration` seconds of audio.
    ASRResult result(std::span<const int> tokens, std::span<const int> frames,
                     std::span<const float> confidences, double duration) const;

private:
    PieceTable pieces_;
};

} // namespace quillo::speech
