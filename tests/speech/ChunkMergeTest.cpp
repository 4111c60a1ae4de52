// Stitching neighbouring chunks' tokens: contiguous runs, the longest common subsequence, the
// midpoint cut and plain concatenation.

#include "speech/ASR/ChunkProcessor.hpp"

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

using Token = ChunkProcessor::ChunkToken;

// Tokens as (id, frame); the confidence tells which chunk a token came from: 0.1 left, 0.2 right.
std::vector<Token> tokens(std::initializer_list<std::pair<int, int>> list, float confidence) {
    // Every token gets the same confidence; the merged result shows which chunk each token was
    // kept from.
    std::vector<Token> out;
    for (auto [id, frame] : list) {
        out.push_back({id, frame, confidence});
    }
    return out;
}

// In each case the merged list must keep the left chunk's copy of a matched token and the right
// chunk's tokens after the match. For example, in the first case ids 2, 3 and 4 appear one frame
// apart on both sides, so they appear once with confidence 0.1, followed by id 5 from the right.
TEST(ChunkMerge, StitchesNeighboursAlongWhatBothRecognised) {
    // mergeChunks reads only its two arguments, so an empty source and a zero argument are enough
    // to build the processor.
    const ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 0);
    struct Case {
        const char* name;
        std::vector<Token> left;
        std::vector<Token> right;
        std::vector<Token> merged;
    } cases[] = {
        {"one contiguous run: the overlap once, with the left chunk's tokens",
         tokens({{1, 150}, {2, 162}, {3, 170}, {4, 180}}, 0.1f),
         tokens({{2, 163}, {3, 171}, {4, 181}, {5, 200}}, 0.2f),
         {{1, 150, 0.1f}, {2, 162, 0.1f}, {3, 170, 0.1f}, {4, 180, 0.1f}, {5, 200, 0.2f}}},
        {"no shared token within a second: cut at the midpoint of the overlap",
         tokens({{1, 150}, {2, 170}, {3, 180}}, 0.1f),
         tokens({{7, 165}, {8, 175}, {9, 190}}, 0.2f),
         // leftEnd 181 frames (14.48 s), rightStart 165 (13.2 s): boundary 13.84 s = frame 173
         {{1, 150, 0.1f}, {2, 170, 0.1f}, {8, 175, 0.2f}, {9, 190, 0.2f}}},
        {"same ids but more than a second apart do not match",
         tokens({{1, 150}, {2, 160}, {3, 168}}, 0.1f),
         tokens({{2, 166}, {3, 181}, {4, 190}}, 0.2f),
         {{1, 150, 0.1f}, {2, 160, 0.1f}, {3, 181, 0.2f}, {4, 190, 0.2f}}},
        {"chunks apart in time are joined",
         tokens({{1, 10}, {2, 20}}, 0.1f),
         tokens({{3, 21}, {4, 30}}, 0.2f),
         {{1, 10, 0.1f}, {2, 20, 0.1f}, {3, 21, 0.2f}, {4, 30, 0.2f}}},
        {"a single right candidate goes to the midpoint cut",
         tokens({{1, 150}, {2, 170}}, 0.1f),
         tokens({{2, 168}}, 0.2f),
         // leftEnd 171, rightStart 168: boundary at frame 169.5
         {{1, 150, 0.1f}}},
        {"a short run falls back to the common subsequence and keeps the longer gap",
         tokens({{1, 160}, {9, 163}, {2, 165}, {3, 170}, {8, 172}, {4, 175}}, 0.1f),
         tokens({{1, 161}, {2, 165}, {6, 167}, {7, 168}, {3, 170}, {4, 176}, {5, 190}}, 0.2f),
         {{1, 160, 0.1f},
          {9, 163, 0.1f},
          {2, 165, 0.1f},
          {6, 167, 0.2f},
          {7, 168, 0.2f},
          {3, 170, 0.1f},
          {8, 172, 0.1f},
          {4, 175, 0.1f},
          {5, 190, 0.2f}}},
        {"an empty side gives the other", {}, tokens({{1, 5}}, 0.2f), {{1, 5, 0.2f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ChunkToken needs an operator== for this comparison, and both order and content must
        // match.
        EXPECT_EQ(processor.mergeChunks(c.left, c.right), c.merged);
    }
}

// The stride is the chunk length minus the overlap: 238080 - 32000 = 206080, so consecutive chunks
// share overlapSamples samples.
TEST(ChunkMerge, SizesFollowTheWindowAndOverlap) {
    const ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 0);
    EXPECT_EQ(processor.chunkSamples(), 238080);
    EXPECT_EQ(processor.overlapSamples(), 32000);
    EXPECT_EQ(processor.strideSamples(), 206080);
}

} // namespace
} // namespace quillo::speech
