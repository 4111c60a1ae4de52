/*
 * Turns decoder output (token ids with their frames and confidences) into an ASRResult: trimmed
 * text from the piece table, per-token timings and an overall confidence. result runs the three
 * steps in order and passes no durations, so each token's span ends at the next token's frame.
 */
#include "speech/Tokenizer/TranscriptBuilder.hpp"

#include "speech/System/AppLogger.hpp"

#include <algorithm>
#include <numeric>

namespace quillo::speech {

namespace {

// Frame 25 therefore starts at 25 × 0.08 = 2.0 s.
constexpr double secondsPerFrame = 0.08;

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

} // namespace

std::string TranscriptBuilder::text(std::span<const int> tokens) const {
    return pieces_.text(tokens);
}

std::vector<TokenTiming> TranscriptBuilder::timings(std::span<const int> tokens,
                                                    std::span<const int> frames,
                                                    std::span<const float> confidences,
                                                    std::span<const int> durations) const {
    // Frames and confidences must match the tokens one to one; otherwise no timings are given at
    // all.
    if (tokens.empty() || frames.size() != tokens.size() || confidences.size() != tokens.size()) {
        return {};
    }
    struct Entry {
        int token;
        int frame;
        float confidence;
        int duration;
    };
    const bool withDurations = !durations.empty();
    // Durations shorter than the tokens cut the list to their length.
    const std::size_t n = withDurations ? std::min(tokens.size(), durations.size()) : tokens.size();
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({tokens[i], frames[i], confidences[i], withDurations ? durations[i] : 0});
    }
    // Tokens are ordered by frame, keeping emission order within a frame, before surfaces are
    // built, so byte runs join in time order.
    std::ranges::stable_sort(entries, {}, &Entry::frame);
    std::vector<int> sortedTokens(n);
    std::ranges::transform(entries, sortedTokens.begin(), &Entry::token);
    const auto surfaces = pieces_.surfaces(sortedTokens);
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& entry = entries[i];
        const double start = entry.frame * secondsPerFrame;
        double end = start + secondsPerFrame;
        // Example: frame 10 with duration 3 spans 0.8 to 1.04 s; without durations, frame 10
        // followed by frame 14 ends at 1.12 s, and the last token gets one frame.
        if (withDurations && entry.duration >= 1) {
            end = start + std::max(entry.duration * secondsPerFrame, secondsPerFrame);
        } else if (i + 1 < n) {
            end = std::max(end, entries[i + 1].frame * secondsPerFrame);
        }
        end = std::max(end, start + 0.001);
        // Ids outside the table are shown as "token_<id>" rather than an empty surface.
        std::string text = pieces_.find(entry.token) != nullptr
                               ? surfaces[i]
                               : "token_" + std::to_string(entry.token);
        timings.push_back({std::move(text), entry.token, start, end, entry.confidence});
    }
    return timings;
}

float TranscriptBuilder::confidence(const std::string& text, std::span<const float> confidences,
                                    std::size_t tokenCount) {
    // Blank text scores 0.1 whatever the token confidences.
    if (blank(text)) {
        return 0.1f;
    }
    if (!confidences.empty() && confidences.size() == tokenCount) {
        // Example: 0.9, 0.7 and 0.8 average to 0.8, and the mean is then clamped to the range 0.1
        // to 1.0.
        const float mean = std::accumulate(confidences.begin(), confidences.end(), 0.0f) /
                           static_cast<float>(confidences.size());
        return std::clamp(mean, 0.1f, 1.0f);
    }
    // When confidences are missing or not one per token, a warning is logged and 0.5 is returned.
    AppLogger("ASR").warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
}

ASRResult TranscriptBuilder::result(std::span<const int> tokens, std::span<const int> frames,
                                    std::span<const float> confidences, double duration) const {
    ASRResult result;
    result.text = text(tokens);
    result.tokenTimings = timings(tokens, frames, confidences, {});
    result.confidence = confidence(result.text, confidences, tokens.size());
    result.duration = duration;
    return result;
}

} // namespace quillo::speech
