// How requests are cut into model windows: resampling, the single window's padding and valid
// length, the one-second minimum, the streaming threshold, the chunk walk over long recordings
// and the progress it reports. The
// networks are scripted; the recording's samples hold their own index, so the front end's
// first sample tells where each window starts.

#include "AudioTestFiles.hpp"
#include "ScriptedNetworks.hpp"
#include "speech/Recognizer.hpp"

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

using testing::WindowCall;

// Pairs a recognizer with the scripted networks it runs on, so a test can read back every window a
// transcribe call sent.
struct ScriptedSet {
    std::shared_ptr<testing::ScriptedNetworks> networks =
        std::make_shared<testing::ScriptedNetworks>();
    std::shared_ptr<Recognizer> recognizer;

    explicit ScriptedSet(ASRConfig config = {}, TokenMap vocabulary = {}) {
        ModelSet models;
        models.tokenMap = std::move(vocabulary);
        // The model set gets the same shared networks object that the struct keeps, so each window
        // the recognizer runs is recorded where the test can see it.
        models.networks = networks;
        recognizer = std::make_shared<Recognizer>(std::move(models), std::move(config));
    }
};

// Each value equals its index. Floats hold integers exactly up to 2^24, so the largest count used
// here, 500000, stays exact.
std::vector<float> indexedSamples(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        samples[static_cast<std::size_t>(i)] = static_cast<float>(i);
    }
    return samples;
}

// WindowCall holds the window size, the samples of real audio in it and the index of its first
// sample. The first field stays 240000 in every call. Valid lengths round up to whole 1280-sample
// frames: 16000 samples is 12.5 frames, so 13 frames, 16640. Past 240000 samples the recording is
// chunked. Chunk starts and lengths are frame multiples, except the last chunk, which runs to the
// end: 240001 − 204800 = 35201 and 500000 − 410880 = 89120.
TEST(TranscriptionRouting, SamplesAreCutIntoPaddedWindows) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::vector<WindowCall> windows;
    } cases[] = {
        {"one second rounds up to 13 frames", 16000, {{240000, 16640, 0}}},
        {"whole frames keep their length", 25600, {{240000, 25600, 0}}},
        {"a full window is not padded", 240000, {{240000, 240000, 0}}},
        {"one sample more is chunked, with one frame of context from the second chunk",
         240001,
         {{240000, 238080, 0}, {240000, 35201, 204800}}},
        {"three chunks",
         500000,
         {{240000, 238080, 0}, {240000, 239360, 204800}, {240000, 89120, 410880}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSet set;
        auto result = set.recognizer->transcribe(indexedSamples(c.samples), 16000);
        ASSERT_TRUE(result.hasValue()) << result.error().description();
        EXPECT_EQ(set.networks->windows, c.windows);
        // Duration is the recording's own length, not the padded one: 16000 samples give 1.0 s
        // even though the window holds 16640.
        EXPECT_DOUBLE_EQ(result->duration, static_cast<double>(c.samples) / 16000);
        EXPECT_EQ(result->text, "");
        EXPECT_FLOAT_EQ(result->confidence, 0.1f);
        // The timing list must be present and empty, not missing, when no token is emitted.
        EXPECT_TRUE(result->tokenTimings && result->tokenTimings->empty());
    }
}

// Other rates are resampled to 16 kHz before windowing. Two seconds at 48 kHz become 32000
// samples, exactly 25 frames, so there is no rounding. Anything under a second, such as 4000
// samples or 0.63 s at 22.05 kHz, is padded to 16000 samples and rounded up to 13 frames, which is
// 16640.
TEST(TranscriptionRouting, ShortAudioIsPaddedToASecondAndOtherRatesAreResampled) {
    struct Case {
        const char* name;
        std::size_t samples;
        int rate;
        int audioLength; // what the window holds: a second at least, rounded up to whole frames
        double duration; // the recording's own
    } cases[] = {
        {"a quarter second at 16 kHz", 4000, 16000, 16640, 0.25},
        {"0.63 s at 22.05 kHz", 13892, 22050, 16640, 13892.0 / 22050},
        {"two seconds at 48 kHz", 96000, 48000, 32000, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSet set;
        auto result = set.recognizer->transcribe(std::vector<float>(c.samples, 0.1f), c.rate);
        ASSERT_TRUE(result.hasValue()) << result.error().description();
        ASSERT_EQ(set.networks->windows.size(), 1u);
        EXPECT_EQ(set.networks->windows[0].audioLength, c.audioLength);
        EXPECT_NEAR(result->duration, c.duration, 1e-3);
    }
    ScriptedSet set;
    // Empty input is refused as invalid audio data before any window reaches the networks.
    auto nothing = set.recognizer->transcribe(std::vector<float>{}, 16000);
    ASSERT_FALSE(nothing.hasValue());
    EXPECT_TRUE(nothing.error().kind() == RecognitionError::Kind::invalidAudioData);
    EXPECT_TRUE(set.networks->windows.empty());
}

// The stream is taken before the request so it sees the whole session. It reports 0 at the start,
// then the first chunk's 238080 valid samples over the 240001 total, then 1 at the end.
TEST(TranscriptionRouting, LongRequestReportsChunkProgressAndEndsTheSession) {
    ScriptedSet set;
    auto stream = set.recognizer->progressStream();
    ASSERT_TRUE(set.recognizer->transcribe(indexedSamples(240001), 16000).hasValue());
    std::vector<double> values;
    // The loop finishing shows that transcribe ended the session by the time it returned.
    for (double value : stream) {
        values.push_back(value);
    }
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
    EXPECT_FALSE(stream.failure());
}

// Only a recording longer than streamingThreshold samples, with streaming on, takes the
// disk-backed path. In memory, 100000 and 100001 samples both round up to 79 frames, which is
// 101120. The disk-backed path gives its window exactly 100001 samples, unpadded.
TEST(TranscriptionRouting, FilesPastTheStreamingThresholdGoThroughADiskBackedSource) {
    ASRConfig config;
    config.streamingThreshold = 100000;
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::size_t samples;
        bool streamingEnabled;
        int audioLength;
    } cases[] = {
        {"at the threshold: in memory, one padded window", 100000, true, 101120},
        {"one sample more: disk-backed, chunked", 100001, true, 100001},
        {"streaming off: in memory", 100001, false, 101120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The config is shared across cases and only streamingEnabled changes. Each case builds a
        // fresh recognizer from it.
        config.streamingEnabled = c.streamingEnabled;
        ScriptedSet set(config);
        const auto file = dir / "speech.wav";
        // Each case overwrites the same 16 kHz mono file.
        testing::writeAudio(file, 16000, 1, std::vector<float>(c.samples, 0.25f));
        auto result = set.recognizer->transcribe(file);
        ASSERT_TRUE(result.hasValue()) << result.error().description();
        ASSERT_EQ(set.networks->windows.size(), 1u);
        EXPECT_EQ(set.networks->windows[0].audioLength, c.audioLength);
        // Afterwards the folder must hold only the recording, so the disk-backed path leaves none
        // of its own files beside it.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"speech.wav"});
    }
}

// A piece starting with the word-start mark opens a new word with a space, and the text's leading
// space is dropped. In the text, unknown id 9 and the empty piece 3 add nothing.
TEST(TranscriptionText, PiecesBecomeWordsAndTimingsCoverTheGaps) {
    const TranscriptBuilder transcript(
        PieceTable::make({{1, "\u2581Hello"}, {2, "\u2581world"}, {3, ""}, {4, "!\n"}}));
    EXPECT_EQ(transcript.text(std::vector<int>{1, 2}), "Hello world");
    EXPECT_EQ(transcript.text(std::vector<int>{9, 1, 3, 4}), "Hello!\n");

    // Frames are 0.08 s long, so frames 3, 3 and 10 start at 0.24, 0.24 and 0.8. Each token ends
    // at the next token's start but lasts at least one frame. The first token shares frame 3 with
    // the second, so it ends at 0.32. The second ends at 0.8, and the last ends at 0.8 + 0.08.
    const auto timings = transcript.timings(std::vector<int>{1, 9, 2}, std::vector<int>{3, 3, 10},
                                            std::vector<float>{0.5f, 0.6f, 0.7f}, {});
    ASSERT_EQ(timings.size(), 3u);
    const double starts[] = {0.24, 0.24, 0.8};
    const double ends[] = {0.32, 0.8, 0.88};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(timings[i].startTime, starts[i], 1e-9);
        EXPECT_NEAR(timings[i].endTime, ends[i], 1e-9);
    }
    // Timings keep the piece's leading space. An unknown id is named token_N and keeps its
    // confidence.
    EXPECT_EQ(timings[0].token, " Hello");
    EXPECT_EQ(timings[1].token, "token_9");
    EXPECT_FLOAT_EQ(timings[1].confidence, 0.6f);

    // With durations, tokens are ordered by frame. Id 2 at frame 2 has duration 0, so it ends
    // where id 1 starts: 5 × 0.08 = 0.4. Id 1 ends at (5 + 3) × 0.08 = 0.64.
    const auto withDurations =
        transcript.timings(std::vector<int>{1, 2}, std::vector<int>{5, 2},
                           std::vector<float>{0.5f, 0.6f}, std::vector<int>{3, 0});
    ASSERT_EQ(withDurations.size(), 2u);
    EXPECT_EQ(withDurations[0].tokenId, 2);            // sorted by frame
    EXPECT_NEAR(withDurations[0].endTime, 0.4, 1e-9);  // no duration: up to the next token
    EXPECT_NEAR(withDurations[1].endTime, 0.64, 1e-9); // 5 frames + 3 frames of duration
    // Token and frame lists of different lengths give no timings.
    EXPECT_TRUE(
        transcript.timings(std::vector<int>{1}, std::vector<int>{}, std::vector<float>{1}, {})
            .empty());
}

} // namespace
} // namespace quillo::speech
