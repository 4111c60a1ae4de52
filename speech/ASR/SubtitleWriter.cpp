/*
 * Joins timed tokens into words, packs the words into cues within the time and length limits, and
 * writes the cues as SubRip text.
 */
#include "speech/ASR/SubtitleWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillo::speech {

namespace {

struct Word {
    double start = 0;
    double end = 0;
    std::string text;
};

std::vector<Word> words(std::span<const TokenTiming> timings) {
    std::vector<Word> out;
    for (const auto& timing : timings) {
        // The first token always opens a word, even without a leading space.
        const bool startsWord = !timing.token.empty() && timing.token.front() == ' ';
        if (out.empty() || startsWord) {
            out.push_back({timing.startTime, timing.endTime, {}});
        }
        out.back().text += timing.token;
        // A word ends at the latest end of its tokens, even if they arrive out of order.
        out.back().end = std::max(out.back().end, timing.endTime);
    }
    for (auto& word : out) {
        const auto first = word.text.find_first_not_of(' ');
        word.text = first == std::string::npos ? "" : word.text.substr(first);
    }
    // Words made only of spaces are dropped after trimming.
    std::erase_if(out, [](const Word& word) { return word.text.empty(); });
    return out;
}

} // namespace

std::vector<SubtitleWriter::Cue> SubtitleWriter::cues(std::span<const TokenTiming> timings) {
    std::vector<Cue> out;
    for (const auto& word : words(timings)) {
        // Duration is measured from the cue's start to the new word's end, and the length counts
        // one joining space. A single word over either limit still gets a cue of its own.
        const bool fits = !out.empty() && word.end - out.back().start <= maxCueSeconds &&
                          out.back().text.size() + 1 + word.text.size() <= maxCueCharacters;
        if (fits) {
            out.back().text += " " + word.text;
            out.back().end = word.end;
        } else {
            out.push_back({word.start, word.end, word.text});
        }
    }
    return out;
}

std::string SubtitleWriter::timestamp(double seconds) {
    // Negative times clamp to zero and are rounded to whole milliseconds. For example, 3661.2345 s
    // gives 3661235 ms, written as "01:01:01,235". Hours above 99 widen their field.
    const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", total / 3600000,
                  total / 60000 % 60, total / 1000 % 60, total % 1000);
    return text;
}

std::string SubtitleWriter::srt(std::span<const TokenTiming> timings) {
    std::string out;
    int number = 0;
    for (const auto& cue : cues(timings)) {
        out += std::to_string(++number) + "\n" + timestamp(cue.start) + " --> " +
               timestamp(cue.end) + "\n" + cue.text + "\n\n";
    }
    return out;
}

} // namespace quillo::speech
