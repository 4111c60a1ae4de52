#pragma once

#include "base/Expected.hpp"
#include "speech/ASR/RecognitionError.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/Audio/StreamingAudioSampleSource.hpp"
#include "speech/System/AppLogger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillo::speech {

// Transcribes recordings longer than one model window: overlapping chunks of about 14.9 s, each
// decoded from a reset state, stitched together where neighbours recognised the same tokens.
// Holds one chunk of samples at a time. Made for one request.
class ChunkProcessor {
public:
    // One recognised token of a chunk; `timestamp` counts encoder frames from the recording's
    // start.
    struct ChunkToken {
        int token = 0;
        int timestamp = 0;
        float confidence = 0;
        bool operator==(const ChunkToken&) const = default;
    };
    struct IndexedToken {
        std::size_t index = 0;
        ChunkToken token;
        double start = 0;
        double end = 0;
    };
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

    ChunkProcessor(const StreamingAudioSampleSource& sampleSource, std::int64_t totalSamples,
                   AppLogger logger = AppLogger("ChunkProcessor"), int sampleRate = 16000,
                   double overlapSeconds = 2.0, int melContextSamples = 1280);

    // Decodes one padded window whose first `validLength` samples are audio, from `state`.
    using WindowDecoder = std::function<Expected<TdtHypothesis, RecognitionError>(
        std::span<const float> window, int validLength, TdtDecoderState& state,
        const WindowPlacement& placement)>;

    // The recording's tokens, chunk by chunk, each chunk decoded from `state` reset. The first
    // `decoded` chunks were decoded earlier (by decodeChunk, while the recording was still
    // growing) and are taken as they are where they are settled in this recording.
    Expected<std::vector<ChunkToken>, RecognitionError>
    process(const WindowDecoder& decode, TdtDecoderState state,
            const std::function<void(double)>& progressHandler = {},
            std::span<const std::vector<ChunkToken>> decoded = {}) const;

    // Whether chunk `index` lies whole in the recording and is not its last: such a chunk reads
    // and decodes the same however much longer the recording grows.
    bool isSettled(std::size_t index) const;
    // The first sample chunk `index` reads (its left context included) and one past its last.
    std::pair<std::int64_t, std::int64_t> readRange(std::size_t index) const;
    // Decodes chunk `index` alone from `state` reset, as process() does.
    Expected<std::vector<ChunkToken>, RecognitionError>
    decodeChunk(std::size_t index, const WindowDecoder& decode, TdtDecoderState& state) const;

    std::int64_t chunkSamples() const { return chunkSamples_; }
    std::int64_t overlapSamples() const { return overlapSamples_; }
    std::int64_t strideSamples() const { return strideSamples_; }

    // Stitches the next chunk's tokens onto those gathered so far.
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right) const;

private:
    double frameSeconds() const;
    std::int64_t chunkStart(std::size_t index) const;
    Expected<std::vector<ChunkToken>, RecognitionError>
    decodeChunk(std::size_t index, const WindowDecoder& decode, TdtDecoderState& state,
                std::vector<float>& buffer) const;
    bool matches(const IndexedToken& a, const IndexedToken& b) const;
    Pairs findBestContiguousPairs(const std::vector<IndexedToken>& left,
                                  const std::vector<IndexedToken>& right) const;
    Pairs findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& left,
                                            const std::vector<IndexedToken>& right) const;
    std::vector<ChunkToken> mergeUsingMatches(const Pairs& pairs,
                                              const std::vector<IndexedToken>& overlapLeft,
                                              const std::vector<IndexedToken>& overlapRight,
                                              const std::vector<ChunkToken>& left,
                                              const std::vector<ChunkToken>& right) const;
    std::vector<ChunkToken> midpointCut(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right,
                                        double boundary) const;

    const StreamingAudioSampleSource& sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    int sampleRate_;
    double overlapSeconds_;
    int melContextSamples_;
    std::int64_t chunkSamples_;
    std::int64_t overlapSamples_;
    std::int64_t strideSamples_;
};

} // namespace quillo::speech
