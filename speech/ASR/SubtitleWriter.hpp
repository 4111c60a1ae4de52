#pragma once

#include "speech/Tokenizer/TokenTiming.hpp"

#include <span>
#include <string>
#include <vector>

namespace quillo::speech {

// Subtitles from token timings: tokens are joined into words (a word starts at a token that
// begins with a space), words into cues of at most about 7 s and 42 characters.
class SubtitleWriter {
public:
    static constexpr double maxCueSeconds = 7.0;
    static constexpr std::size_t maxCueCharacters = 42;

    struct Cue {
        double start = 0;
        double end = 0;
        std::string text;
        bool operator==(const Cue&) const = default;
    };

    static std::vector<Cue> cues(std::span<const TokenTiming> timings);
    // SubRip text: numbered cues "HH:MM:SS,mmm --> HH:MM:SS,mmm", each followed by a blank line.
    static std::string srt(std::span<const TokenTiming> timings);
    static std::string timestamp(double seconds);
};

} // namespace quillo::speech
