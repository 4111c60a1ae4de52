/*
 * Transcribes a recording in fixed-size, frame-aligned chunks that overlap by a set stride, then
 * stitches their token lists into one. The constructor derives chunk, overlap and stride sizes
 * once. process() walks the chunk starts, reuses earlier results only for settled chunks, and
 * otherwise calls decodeChunk(). decodeChunk() resets the decoder state, copies the chunk's
 * samples (plus left mel context) into a zero-padded window and hands it to the caller's
 * WindowDecoder. mergeChunks() folds each chunk into the running result by matching tokens in the
 * time overlap, falling back to a cut at the midpoint between the two chunks.
 */
#include "speech/ASR/ChunkProcessor.hpp"

#include "speech/ASR/ASRConstants.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::speech {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// Rounded down to whole encoder frames.
std::int64_t align(std::int64_t samples) {
    // Integer division truncates, so with a frame of F samples any value from kF to kF+F-1 maps to
    // kF; negative inputs would round toward zero.
    return samples / frameSamples * frameSamples;
}

} // namespace

ChunkProcessor::ChunkProcessor(const StreamingAudioSampleSource& sampleSource,
                               std::int64_t totalSamples, AppLogger logger, int sampleRate,
                               double overlapSeconds, int melContextSamples)
    : sampleSource_(sampleSource), totalSamples_(totalSamples), logger_(std::move(logger)),
      sampleRate_(sampleRate), overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {
    // The chunk leaves room for the left mel context and one mel hop inside the model's window, so
    // context plus chunk never exceeds maxModelSamples; it is at least one frame.
    chunkSamples_ = align(std::max<std::int64_t>(ASRConstants::maxModelSamples -
                                                     melContextSamples_ - ASRConstants::melHopSize,
                                                 frameSamples));
    // Overlap is overlapSeconds of audio, e.g. 2.0 s at 16000 Hz is 32000 samples, but never more
    // than half a chunk.
    overlapSamples_ = align(std::min<std::int64_t>(
        chunkSamples_ / 2, static_cast<std::int64_t>(overlapSeconds_ * sampleRate_)));
    // Stride is a whole number of frames, so every chunk start divides evenly into frames and
    // globalFrameOffset in decodeChunk is exact.
    strideSamples_ = align(std::max<std::int64_t>(chunkSamples_ - overlapSamples_, frameSamples));
}

double ChunkProcessor::frameSeconds() const {
    return static_cast<double>(frameSamples) / sampleRate_;
}

std::int64_t ChunkProcessor::chunkStart(std::size_t index) const {
    return static_cast<std::int64_t>(index) * strideSamples_;
}

bool ChunkProcessor::isSettled(std::size_t index) const {
    // Strict comparison: a chunk ending exactly at totalSamples_ is the last chunk (isLastChunk
    // uses >=), so it is not settled.
    return chunkStart(index) + chunkSamples_ < totalSamples_;
}

std::pair<std::int64_t, std::int64_t> ChunkProcessor::readRange(std::size_t index) const {
    const std::int64_t start = chunkStart(index);
    // From the second chunk on, one frame of audio before the chunk gives the mel front end its
    // left context.
    const std::int64_t context = index == 0 ? 0 : melContextSamples_;
    // The end is clipped to the recording, so the last chunk may read fewer samples than
    // chunkSamples_.
    return {start - context, std::min(start + chunkSamples_, totalSamples_)};
}

Expected<std::vector<ChunkProcessor::ChunkToken>, RecognitionError>
ChunkProcessor::decodeChunk(std::size_t index, const WindowDecoder& decode,
                            TdtDecoderState& state) const {
    // A one-off buffer; process() instead reuses one buffer across chunks to avoid reallocating
    // the window each time.
    std::vector<float> buffer;
    return decodeChunk(index, decode, state, buffer);
}

Expected<std::vector<ChunkProcessor::ChunkToken>, RecognitionError>
ChunkProcessor::decodeChunk(std::size_t index, const WindowDecoder& decode, TdtDecoderState& state,
                            std::vector<float>& buffer) const {
    const std::int64_t start = chunkStart(index);
    const auto [first, clippedEnd] = readRange(index);
    // Context is zero for the first chunk and melContextSamples_ otherwise, since readRange starts
    // that many samples earlier.
    const std::int64_t context = start - first;
    const std::int64_t read = clippedEnd - first;
    // Each chunk decodes from a fresh state, which is what makes a settled chunk's tokens reusable
    // later.
    state.reset();
    buffer.assign(static_cast<std::size_t>(read), 0.0f);
    if (auto copied = sampleSource_.copySamples(buffer, first, read); !copied) {
        return Unexpected{copied.error()};
    }
    // Pads with zeros to the full model window; the decoder is told the real length via
    // validLength.
    buffer.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    // actualAudioFrames rounds the chunk's own samples (context excluded) up to whole frames, and
    // contextFrameAdjustment tells the decoder how many leading frames are context.
    const WindowPlacement placement{
        .actualAudioFrames = static_cast<int>((read - context + frameSamples - 1) / frameSamples),
        .contextFrameAdjustment = static_cast<int>(context / frameSamples),
        .isLastChunk = start + chunkSamples_ >= totalSamples_,
        .globalFrameOffset = static_cast<int>(start / frameSamples)};
    // validLength counts the context samples too, since they are real audio at the front of the
    // window.
    auto decoded = decode(buffer, static_cast<int>(read), state, placement);
    if (!decoded) {
        return Unexpected{decoded.error()};
    }
    const auto& hypothesis = *decoded;
    std::vector<ChunkToken> tokens;
    if (!hypothesis.ySequence.empty()) {
        // The three hypothesis arrays are zipped index by index below, so any length mismatch is
        // rejected rather than read out of range.
        if (hypothesis.timestamps.size() != hypothesis.ySequence.size() ||
            hypothesis.tokenConfidences.size() != hypothesis.ySequence.size()) {
            return Unexpected{RecognitionError::processingFailed(
                "Token, timestamp, and confidence arrays are misaligned")};
        }
        for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
            tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i],
                              hypothesis.tokenConfidences[i]});
        }
    }
    return tokens;
}

// `state` is taken by value: decodeChunk resets it for every chunk, and the caller's copy is left
// untouched.
Expected<std::vector<ChunkProcessor::ChunkToken>, RecognitionError>
ChunkProcessor::process(const WindowDecoder& decode, TdtDecoderState state,
                        const std::function<void(double)>& progressHandler,
                        std::span<const std::vector<ChunkToken>> decoded) const {
    std::vector<std::vector<ChunkToken>> chunks;
    std::vector<float> buffer;
    // An empty recording runs no iterations and returns an empty list.
    for (std::size_t index = 0; totalSamples_ >= 1 && chunkStart(index) < totalSamples_; ++index) {
        // A chunk decoded earlier is reused only if settled; the then-last chunk of a shorter
        // recording saw less audio and is decoded again.
        if (index < decoded.size() && isSettled(index)) {
            chunks.push_back(decoded[index]);
        } else {
            auto tokens = decodeChunk(index, decode, state, buffer);
            if (!tokens) {
                return Unexpected{tokens.error()};
            }
            chunks.push_back(std::move(*tokens));
        }
        const std::int64_t end = chunkStart(index) + chunkSamples_;
        // The chunk reaching the end is the last; progress is reported only for the chunks before
        // it.
        if (end >= totalSamples_) {
            break;
        }
        if (progressHandler) {
            progressHandler(std::clamp(
                static_cast<double>(end) / static_cast<double>(totalSamples_), 0.0, 1.0));
        }
    }

    // Chunks are folded left to right, so the left side of each merge is everything stitched so
    // far.
    std::vector<ChunkToken> merged = chunks.empty() ? std::vector<ChunkToken>{} : chunks.front();
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        merged = mergeChunks(merged, chunks[i]);
    }
    if (merged.size() > 1) {
        // Stable sort by frame keeps the merged order of tokens sharing a timestamp.
        std::ranges::stable_sort(merged, {}, &ChunkToken::timestamp);
    }
    return merged;
}

bool ChunkProcessor::matches(const IndexedToken& a, const IndexedToken& b) const {
    // With the default 2.0 s overlap, two tokens match when they have the same id and their starts
    // differ by under 1 s.
    return a.token.token == b.token.token && std::abs(a.start - b.start) < overlapSeconds_ / 2;
}

std::vector<ChunkProcessor::ChunkToken>
ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                            const std::vector<ChunkToken>& right) const {
    if (left.empty()) {
        return right;
    }
    if (right.empty()) {
        return left;
    }
    const double frame = frameSeconds();
    // leftEnd is the end of the last left token's frame; if it is at or before the first right
    // token, the chunks do not overlap in tokens and are simply joined.
    const double leftEnd = (left.back().timestamp + 1) * frame;
    const double rightStart = right.front().timestamp * frame;
    if (leftEnd <= rightStart) {
        auto joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double end = (left[i].timestamp + 1) * frame;
        // Candidate overlap tokens are widened by overlapSeconds on each side, so tokens slightly
        // outside the strict overlap can still pair up.
        if (end > rightStart - overlapSeconds_) {
            overlapLeft.push_back({i, left[i], left[i].timestamp * frame, end});
        }
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = right[i].timestamp * frame;
        if (start < leftEnd + overlapSeconds_) {
            overlapRight.push_back({i, right[i], start, (right[i].timestamp + 1) * frame});
        }
    }
    const double boundary = (leftEnd + rightStart) / 2;
    // Fewer than two candidates on either side is too little to align, so the chunks are cut at
    // the midpoint of the overlap instead.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
        return midpointCut(left, right, boundary);
    }
    auto pairs = findBestContiguousPairs(overlapLeft, overlapRight);
    // A contiguous run shorter than half the left candidates, e.g. 2 of 6, is treated as a weak
    // alignment and replaced by the longest common subsequence.
    if (pairs.size() < overlapLeft.size() / 2) {
        pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight);
    }
    if (pairs.empty()) {
        return midpointCut(left, right, boundary);
    }
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
}

ChunkProcessor::Pairs
ChunkProcessor::findBestContiguousPairs(const std::vector<IndexedToken>& left,
                                        const std::vector<IndexedToken>& right) const {
    Pairs best;
    // Tries every matching start pair and extends it diagonally while tokens keep matching; the
    // first longest run wins ties.
    for (std::size_t i = 0; i < left.size(); ++i) {
        for (std::size_t j = 0; j < right.size(); ++j) {
            if (!matches(left[i], right[j])) {
                continue;
            }
            Pairs run;
            for (std::size_t a = i, b = j;
                 a < left.size() && b < right.size() && matches(left[a], right[b]); ++a, ++b) {
                run.emplace_back(a, b);
            }
            if (run.size() > best.size()) {
                best = std::move(run);
            }
        }
    }
    return best;
}

ChunkProcessor::Pairs
ChunkProcessor::findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& left,
                                                  const std::vector<IndexedToken>& right) const {
    const std::size_t m = left.size();
    const std::size_t n = right.size();
    // table[a][b] holds the LCS length of the first a left and first b right candidates.
    std::vector<std::vector<std::size_t>> table(m + 1, std::vector<std::size_t>(n + 1, 0));
    for (std::size_t a = 1; a <= m; ++a) {
        for (std::size_t b = 1; b <= n; ++b) {
            table[a][b] = matches(left[a - 1], right[b - 1])
                              ? table[a - 1][b - 1] + 1
                              : std::max(table[a - 1][b], table[a][b - 1]);
        }
    }
    Pairs pairs;
    // Backtracks from the bottom-right; on a mismatch it steps toward the larger neighbour, and on
    // a tie drops a right token.
    for (std::size_t a = m, b = n; a > 0 && b > 0;) {
        if (matches(left[a - 1], right[b - 1])) {
            pairs.emplace_back(a - 1, b - 1);
            --a;
            --b;
        } else if (table[a][b - 1] < table[a - 1][b]) {
            --a;
        } else {
            --b;
        }
    }
    // Pairs were collected from the end backwards, so reversing puts them in increasing order on
    // both sides.
    std::ranges::reverse(pairs);
    return pairs;
}

std::vector<ChunkProcessor::ChunkToken>
ChunkProcessor::mergeUsingMatches(const Pairs& pairs, const std::vector<IndexedToken>& overlapLeft,
                                  const std::vector<IndexedToken>& overlapRight,
                                  const std::vector<ChunkToken>& left,
                                  const std::vector<ChunkToken>& right) const {
    // Converts candidate indices back to positions in the full left and right chunks.
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    for (const auto& [l, r] : pairs) {
        positions.emplace_back(overlapLeft[l].index, overlapRight[r].index);
    }
    // The left chunk up to the first match (all of it, were there no match).
    const std::size_t firstMatch = positions.empty() ? left.size() : positions.front().first;
    std::vector<ChunkToken> merged(left.begin(),
                                   left.begin() + static_cast<std::ptrdiff_t>(firstMatch));
    for (std::size_t p = 0; p < positions.size(); ++p) {
        const auto [lp, rp] = positions[p];
        merged.push_back(left[lp]);
        if (p + 1 < positions.size()) {
            const auto [lq, rq] = positions[p + 1];
            // Between two matches, keep the side that recognised more.
            const auto leftGap = lq - lp - 1;
            const auto rightGap = rq - rp - 1;
            // Ties keep the left tokens; e.g. gaps of 1 left and 3 right tokens take the 3 right
            // ones.
            if (rightGap > leftGap) {
                merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rp + 1),
                              right.begin() + static_cast<std::ptrdiff_t>(rq));
            } else {
                merged.insert(merged.end(), left.begin() + static_cast<std::ptrdiff_t>(lp + 1),
                              left.begin() + static_cast<std::ptrdiff_t>(lq));
            }
        }
    }
    const auto lastRight = positions.back().second;
    // After the last match the right chunk supplies the rest, being the one that saw the later
    // audio.
    merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(lastRight + 1),
                  right.end());
    return merged;
}

std::vector<ChunkProcessor::ChunkToken>
ChunkProcessor::midpointCut(const std::vector<ChunkToken>& left,
                            const std::vector<ChunkToken>& right, double boundary) const {
    const double frame = frameSeconds();
    std::vector<ChunkToken> merged;
    for (const auto& token : left) {
        // A token exactly on the boundary is kept from both sides, since both comparisons include
        // equality.
        if (token.timestamp * frame <= boundary) {
            merged.push_back(token);
        }
    }
    for (const auto& token : right) {
        if (token.timestamp * frame >= boundary) {
            merged.push_back(token);
        }
    }
    return merged;
}

} // namespace quillo::speech
