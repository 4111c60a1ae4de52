// The greedy TDT loop against scripted decoder and joint networks: where decoding starts, how
// it advances, what it emits and what it leaves in the state for the next call.

#include "ScriptedNetworks.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillo::speech {
namespace {

using testing::JointAnswer;
using testing::ScriptedNetworks;

// The token id the decoder treats as blank.
constexpr int blank = 8192;
// This answer is given once the script runs out. Bin 4 moves four frames with the default
// durations, so a run of these reaches the end quickly.
const JointAnswer blankAhead{blank, 0.9f, 4};

// An encoded window of `frames` valid frames whose first hidden value is the frame index.
ml::EncodedWindow encoded(std::int32_t frames) {
    ml::EncodedWindow window;
    window.dim = testing::scriptedEncoderHidden;
    // At least one frame is allocated so the buffer is never empty, while validFrames can still be
    // 0.
    window.frames = std::max(frames, 1);
    window.validFrames = frames;
    window.values.assign(static_cast<std::size_t>(window.dim * window.frames), 0.0f);
    for (std::int32_t t = 0; t < frames; ++t) {
        // Index t sets hidden value 0 of frame t, so the frames of that first hidden row lie next
        // to each other and the scripted joint can tell which frame it was given.
        window.values[static_cast<std::size_t>(t)] = static_cast<float>(t);
    }
    return window;
}

// By default, 20 encoder frames are all valid audio, with no context shift, not the last chunk,
// and timestamps starting at 0.
struct Call {
    int sequenceLength = 20;
    int actualFrames = 20;
    int contextAdjustment = 0;
    bool isLastChunk = false;
    int globalOffset = 0;
};

struct Decoding {
    // The state must fit the scripted prediction network; a state of another size fails, as the
    // last test shows.
    TdtDecoderState state = TdtDecoderState::make(2, testing::scriptedDecoderHidden);
    ScriptedNetworks networks;
    TdtDecoderV3 decoderV3;

    // The script is answered in order, and then the fallback is given for every further joint
    // call.
    explicit Decoding(std::vector<JointAnswer> script, ASRConfig config = {},
                      JointAnswer fallback = blankAhead)
        : networks(std::move(script), fallback), decoderV3(std::move(config)) {}

    Expected<TdtHypothesis, RecognitionError> run(const Call& call) {
        // sequenceLength sizes the encoded window, while actualFrames bounds how far decoding goes
        // inside it.
        return decoderV3.decodeWithTimings(encoded(call.sequenceLength), networks, state,
                                           {.actualAudioFrames = call.actualFrames,
                                            .contextFrameAdjustment = call.contextAdjustment,
                                            .isLastChunk = call.isLastChunk,
                                            .globalFrameOffset = call.globalOffset});
    }
};

// Worked through the cases: a carried jump of 3 with context -5 clamps to frame 0, a jump of 2
// with one frame of context starts at 3, and no jump starts at the context of 7. A zero jump is a
// case of its own.
TEST(TdtDecoder, StartingFrameFollowsTheCarriedJumpAndContext) {
    struct Case {
        const char* name;
        std::optional<int> carriedJump;
        int adjustment;
        int firstFrame;
    } cases[] = {
        {"jump 0 and no context restart at frame 25", 0, 0, 25},
        {"jump 3 with context -5 clamps to 0", 3, -5, 0},
        {"no jump starts at the context", std::nullopt, 7, 7},
        {"jump 2 with one frame of context", 2, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty script every answer is blankAhead, so only the first frame probed matters
        // here.
        Decoding decoding({});
        decoding.state.timeJump = c.carriedJump;
        auto hypothesis = decoding.run(
            {.sequenceLength = 40, .actualFrames = 40, .contextAdjustment = c.adjustment});
        ASSERT_TRUE(hypothesis.hasValue()) << hypothesis.error().description();
        ASSERT_FALSE(decoding.networks.framesSeen.empty());
        EXPECT_EQ(decoding.networks.framesSeen.front(), c.firstFrame);
    }
}

// Each case starts at or beyond the last frame that can be decoded. Examples are a jump of 10 with
// 10 audio frames, or a jump of 6 past a 5-frame encoder, so the loop never calls the networks.
TEST(TdtDecoder, NothingToDecodeLeavesTheStateAlone) {
    struct Case {
        const char* name;
        Call call;
        std::optional<int> carriedJump;
    } cases[] = {
        {"no encoder frames", {.sequenceLength = 0}, 3},
        {"one encoder frame", {.sequenceLength = 1}, 3},
        {"start at the last audio frame", {.sequenceLength = 30, .actualFrames = 10}, 10},
        {"start past the encoder length", {.sequenceLength = 5, .actualFrames = 30}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding decoding({});
        decoding.state.timeJump = c.carriedJump;
        // 42 is a marker: it must still be there afterwards, which shows the call wrote nothing to
        // the state.
        decoding.state.lastToken = 42;
        auto hypothesis = decoding.run(c.call);
        ASSERT_TRUE(hypothesis.hasValue());
        EXPECT_TRUE(hypothesis->ySequence.empty());
        // With nothing emitted, the hypothesis carries no last token, even though the state keeps
        // 42.
        EXPECT_FALSE(hypothesis->lastToken);
        EXPECT_EQ(decoding.state.timeJump, c.carriedJump);
        EXPECT_EQ(decoding.state.lastToken, 42);
        EXPECT_TRUE(decoding.networks.framesSeen.empty());
        EXPECT_TRUE(decoding.networks.fed.empty());
    }
}

TEST(TdtDecoder, EmitsTokensAtTheirFramesWithOffsetAndConfidence) {
    // Frame 0: token 5 (stay), token 6 (move 2); frame 2: blank (move 3); frame 5: token 7 at
    // the end of the blank run (move 1); then blanks to the end.
    Decoding decoding({{5, 0.5f, 0}, {6, 1.7f, 2}, {blank, 0.9f, 3}, {7, -0.2f, 1}});
    auto hypothesis = decoding.run({.sequenceLength = 12, .actualFrames = 10, .globalOffset = 100});
    ASSERT_TRUE(hypothesis.hasValue()) << hypothesis.error().description();
    EXPECT_EQ(hypothesis->ySequence, (std::vector<int>{5, 6, 7}));
    // Each timestamp is the token's frame plus globalOffset 100.
    EXPECT_EQ(hypothesis->timestamps, (std::vector<int>{100, 100, 105}));
    // The confidences 1.7 and -0.2 are clamped into 0 to 1.
    EXPECT_EQ(hypothesis->tokenConfidences, (std::vector<float>{0.5f, 1.0f, 0.0f}));
    // The score equals the sum of the clamped confidences: 0.5 + 1.0 + 0.0.
    EXPECT_FLOAT_EQ(hypothesis->score, 1.5f);
    EXPECT_TRUE(hypothesis->tokenDurations.empty());
    EXPECT_EQ(decoding.networks.framesSeen, (std::vector<int>{0, 0, 2, 5, 6}));
    // Start step on the blank, then one step per emitted token; blank runs reuse the output.
    EXPECT_EQ(decoding.networks.fed, (std::vector<int>{blank, 5, 6, 7}));
    // Each joint call sees the token behind the current decoder output. Frame 5 still sees 6,
    // because the blank at frame 2 fed nothing.
    EXPECT_EQ(decoding.networks.decoderTokenSeen, (std::vector<int>{blank, 5, 6, 6, 7}));
    EXPECT_EQ(decoding.state.lastToken, 7);
    EXPECT_EQ(hypothesis->lastToken, 7);
    // The jump carried into the next call is the frame reached minus the frames decoded: 10 - 10 =
    // 0.
    EXPECT_EQ(decoding.state.timeJump, 0); // 6 + 4 = 10, the last frame
    EXPECT_TRUE(decoding.state.predictorOutput);
    EXPECT_FLOAT_EQ(decoding.state.hiddenState[0], 4.0f); // LSTM state written in place
}

TEST(TdtDecoder, ConfidenceIsClampedAndNotANumberCountsAsZero) {
    Decoding decoding({{5, std::numeric_limits<float>::quiet_NaN(), 1}});
    auto hypothesis = decoding.run({});
    ASSERT_TRUE(hypothesis.hasValue());
    EXPECT_EQ(hypothesis->tokenConfidences, (std::vector<float>{0.0f}));
}

TEST(TdtDecoder, TokenWhoseDurationReachesTheEndIsKept) {
    // The blank moves 0 to 4. Token 9 at frame 4 with bin 4 would reach 8, past the 6 frames, yet
    // it is still emitted.
    Decoding decoding({{blank, 0.9f, 4}, {9, 0.8f, 4}});
    auto hypothesis = decoding.run({.sequenceLength = 6, .actualFrames = 6});
    ASSERT_TRUE(hypothesis.hasValue());
    EXPECT_EQ(hypothesis->ySequence, (std::vector<int>{9}));
    EXPECT_EQ(hypothesis->timestamps, (std::vector<int>{4}));
    // 4 + 4 - 6 leaves a carried jump of 2.
    EXPECT_EQ(decoding.state.timeJump, 2);
}

TEST(TdtDecoder, PerFrameLimitMovesDecodingOn) {
    ASRConfig config;
    config.tdtConfig.maxSymbolsPerStep = 1;
    // The fallback never moves, so only the one-symbol limit advances the frame, one token per
    // frame.
    Decoding decoding({}, config, {3, 0.9f, 0}); // token 3 with duration 0, forever
    auto hypothesis = decoding.run({.sequenceLength = 5, .actualFrames = 5});
    ASSERT_TRUE(hypothesis.hasValue());
    EXPECT_EQ(hypothesis->timestamps, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(decoding.networks.framesSeen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TdtDecoder, TokenCapEndsTheCallWithANegativeJump) {
    Decoding decoding({}, {}, {3, 0.9f, 0}); // ten tokens per frame, then one frame on
    auto hypothesis = decoding.run({.sequenceLength = 100, .actualFrames = 100});
    ASSERT_TRUE(hypothesis.hasValue());
    // 150 tokens at ten a frame cover frames 0 to 14. The call stops there with most of the 100
    // frames unread, and that is recorded as a negative jump.
    EXPECT_EQ(hypothesis->ySequence.size(), 150u);
    EXPECT_EQ(hypothesis->timestamps.back(), 14);
    ASSERT_TRUE(decoding.state.timeJump);
    EXPECT_LT(*decoding.state.timeJump, 0);
}

TEST(TdtDecoder, LastChunkFlushesTheTailAndLeavesNothingBehind) {
    // The main loop ends on a blank that jumps past the end; the flush probes the last frames.
    Decoding decoding({{blank, 0.9f, 4}, {blank, 0.9f, 4}, {11, 0.6f, 1}});
    auto hypothesis = decoding.run({.sequenceLength = 8, .actualFrames = 7, .isLastChunk = true});
    ASSERT_TRUE(hypothesis.hasValue());
    EXPECT_EQ(hypothesis->ySequence, (std::vector<int>{11}));
    EXPECT_EQ(hypothesis->timestamps, (std::vector<int>{6})); // min(s, lastFrame - 1)
    // Probes: min(s, count - 1), lastFrame - 1, lastFrame - 2, ...
    EXPECT_EQ(decoding.networks.framesSeen, (std::vector<int>{0, 4, 7, 6, 5, 7, 6, 5}));
    // After a last chunk both the carried jump and the cached predictor output are cleared, so the
    // next call starts fresh; the last token is kept.
    EXPECT_FALSE(decoding.state.timeJump);
    EXPECT_FALSE(decoding.state.predictorOutput);
    EXPECT_EQ(decoding.state.lastToken, 11);
}

TEST(TdtDecoder, DroppedCachedOutputIsRecomputedFromTheLastToken) {
    // A call ending on token 7952 keeps that token but drops the cached predictor output.
    Decoding decoding({{7952, 0.9f, 4}});
    ASSERT_TRUE(decoding.run({.sequenceLength = 10, .actualFrames = 10}).hasValue());
    EXPECT_FALSE(decoding.state.predictorOutput);
    EXPECT_EQ(decoding.state.lastToken, 7952);

    // The fed list is cleared so that its front shows the first token the second call feeds. To
    // rebuild the dropped output, that must be the kept last token.
    decoding.networks.fed.clear();
    ASSERT_TRUE(decoding.run({.sequenceLength = 10, .actualFrames = 10}).hasValue());
    ASSERT_FALSE(decoding.networks.fed.empty());
    EXPECT_EQ(decoding.networks.fed.front(), 7952);
}

TEST(TdtDecoder, WhatDoesNotFitFailsWithItsMessage) {
    {
        SCOPED_TRACE("a duration bin the configuration does not have");
        // The default configuration has no duration bin 5.
        Decoding decoding({{5, 0.9f, 5}});
        auto hypothesis = decoding.run({});
        ASSERT_FALSE(hypothesis.hasValue());
        EXPECT_EQ(hypothesis.error().description(),
                  "ASR processing failed: Duration bin index out of range: 5");
    }
    {
        SCOPED_TRACE("a state made for another prediction network");
        Decoding decoding({});
        // A state sized 2 x 640 does not match the scripted prediction network, and the call fails
        // before decoding.
        decoding.state = TdtDecoderState::make(2, 640);
        auto hypothesis = decoding.run({});
        ASSERT_FALSE(hypothesis.hasValue());
        EXPECT_EQ(hypothesis.error().description(),
                  "ASR processing failed: The decoder state does not fit the prediction network "
                  "(2 x 3)");
    }
    {
        SCOPED_TRACE("a token the prediction network does not know");
        Decoding decoding({});
        // Token 9000 lies beyond the vocabulary, so feeding it to the prediction network fails.
        // This error carries no "ASR processing failed" prefix.
        decoding.state.lastToken = 9000;
        auto hypothesis = decoding.run({});
        ASSERT_FALSE(hypothesis.hasValue());
        EXPECT_EQ(hypothesis.error().description(),
                  "Token 9000 is outside the vocabulary (0-8192)");
    }
}

} // namespace
} // namespace quillo::speech
