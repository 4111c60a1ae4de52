// A long recording transcribed window by window while it grows ends with the text of the whole
// recording transcribed afterwards, token for token.

#include "speech/IncrementalTranscription.hpp"

#include "SpeechEngineFixture.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/Resampler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quillo::speech {
namespace {

using testing::tinyFixture;
using testing::tokenIds;

std::vector<float> clipSamples(const std::filesystem::path& file) {
    auto samples = AudioConverter().resampleAudioFile(file);
    EXPECT_TRUE(samples.hasValue());
    return samples.valueOr(std::vector<float>{});
}

// The 35 s joined recording, cut to `seconds` or followed by itself and the clips until it is.
std::vector<float> recording(double seconds) {
    const auto joined = clipSamples(tinyFixture() / "longform" / "joined.wav");
    const auto wanted = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> samples;
    for (const char* clip : {"medium", "long", "short", "medium", "long"}) {
        if (samples.size() >= wanted) {
            break;
        }
        if (samples.empty()) {
            samples = joined;
        }
        const auto more = clipSamples(tinyFixture() / "clips" / (std::string(clip) + ".wav"));
        samples.insert(samples.end(), more.begin(), more.end());
    }
    samples.resize(wanted, 0.0f);
    return samples;
}

struct Case {
    const char* name;
    double seconds;
    std::size_t windowsAhead; // decoded before the recording ends
    bool liveAudioDiffers;    // the audio fed while recording is not the finished recording's
};

class IncrementalTranscriptionTest : public ::testing::TestWithParam<Case> {};

TEST_P(IncrementalTranscriptionTest, EndsWithTheWholeRecordingsTokens) {
    const Case& c = GetParam();
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto samples = recording(c.seconds);
    auto whole = recognizer->transcribe(samples, 16000);
    ASSERT_TRUE(whole.hasValue()) << whole.error().description();
    ASSERT_FALSE(tokenIds(*whole).empty());

    auto live = samples;
    if (c.liveAudioDiffers) {
        live[300000] += 0.25f; // inside the second window
    }
    IncrementalTranscription incremental(recognizer);
    // Small irregular blocks, as a sound server hands them over, decoding as windows settle.
    const std::size_t blocks[] = {4096, 1021, 333, 8192, 17, 12000};
    for (std::size_t at = 0, i = 0; at < live.size(); ++i) {
        const std::size_t size = std::min(blocks[i % std::size(blocks)], live.size() - at);
        incremental.append(std::span(live).subspan(at, size));
        at += size;
        if (i % 3 == 0) {
            ASSERT_TRUE(incremental.decodeSettledWindows().hasValue());
        }
    }
    ASSERT_TRUE(incremental.decodeSettledWindows().hasValue());
    EXPECT_EQ(incremental.decodedWindows(), c.windowsAhead);

    auto result = incremental.finish(samples, 16000);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    // Window 1 read the changed sample: it and the ones after it are decoded again.
    EXPECT_EQ(incremental.keptWindows(), c.liveAudioDiffers ? 1u : c.windowsAhead);
    EXPECT_EQ(tokenIds(*result), tokenIds(*whole));
    EXPECT_EQ(result->text, whole->text);
    EXPECT_EQ(result->confidence, whole->confidence);
    ASSERT_TRUE(result->tokenTimings && whole->tokenTimings);
    for (std::size_t i = 0; i < whole->tokenTimings->size(); ++i) {
        EXPECT_EQ((*result->tokenTimings)[i].startTime, (*whole->tokenTimings)[i].startTime);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, IncrementalTranscriptionTest,
                         ::testing::Values(Case{"Seconds35", 559015.0 / 16000, 2, false},
                                           Case{"Seconds60", 60.0, 4, false},
                                           Case{"Seconds60LiveAudioDiffers", 60.0, 4, true},
                                           Case{"OneWindowIsLeftAlone", 14.9, 0, false},
                                           Case{"JustOverOneWindow", 15.5, 1, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The preview while recording is the text the recording would give were it to end there, at
// every length, and taking it changes nothing of the finished text.
TEST(IncrementalTranscriptionPreview, ShowsTheTextTheRecordingSoFarWouldGive) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto samples = recording(40.0);
    IncrementalTranscription incremental(recognizer);
    auto empty = incremental.preview();
    ASSERT_TRUE(empty.hasValue() && empty->has_value());
    EXPECT_EQ(**empty, "");
    std::size_t fed = 0;
    for (const double seconds : {0.4, 6.0, 14.0, 21.0, 33.5}) {
        const auto upTo = static_cast<std::size_t>(seconds * 16000);
        incremental.append(std::span(samples).subspan(fed, upTo - fed));
        fed = upTo;
        auto preview = incremental.preview(); // decodes the windows settled so far first
        ASSERT_TRUE(preview.hasValue()) << preview.error().description();
        ASSERT_TRUE(preview->has_value()) << "nothing else asked it to give way";
        EXPECT_EQ(incremental.decodedWindows(), incremental.settledWindows());
        auto soFar = recognizer->transcribe(std::span(samples).first(upTo), 16000);
        ASSERT_TRUE(soFar.hasValue());
        EXPECT_EQ(**preview, soFar->text) << seconds << " s";
    }
    incremental.append(std::span(samples).subspan(fed));
    auto whole = recognizer->transcribe(samples, 16000);
    auto result = incremental.finish(samples, 16000);
    ASSERT_TRUE(whole.hasValue() && result.hasValue());
    EXPECT_EQ(tokenIds(*result), tokenIds(*whole));
}

// A release while the words so far are being worked out does not wait for them: the preview
// stops (or had just ended), and the finish gives the whole recording's text all the same.
TEST(IncrementalTranscriptionPreview, TheFinishStopsAPreviewInProgress) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto samples = recording(40.0);
    auto whole = recognizer->transcribe(samples, 16000);
    ASSERT_TRUE(whole.hasValue());
    for (int round = 0; round < 3; ++round) {
        IncrementalTranscription incremental(recognizer);
        incremental.append(samples);
        std::optional<Expected<std::optional<std::string>, RecognitionError>> preview;
        std::thread previewing([&] { preview = incremental.preview(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        auto result = incremental.finish(samples, 16000);
        previewing.join();
        ASSERT_TRUE(result.hasValue());
        EXPECT_EQ(tokenIds(*result), tokenIds(*whole));
        ASSERT_TRUE(preview.has_value());
        EXPECT_TRUE(preview->hasValue()) << "giving way is no failure";
    }
}

// An abandoned recording (cancelled, or short enough to be transcribed as a whole) previews
// nothing more, and a preview of it still running stops.
TEST(IncrementalTranscriptionPreview, AnAbandonedRecordingPreviewsNothingMore) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    IncrementalTranscription incremental(recognizer);
    incremental.append(recording(10.0));
    std::optional<Expected<std::optional<std::string>, RecognitionError>> running;
    std::thread previewing([&] { running = incremental.preview(); });
    incremental.abandon();
    previewing.join();
    ASSERT_TRUE(running.has_value() && running->hasValue());
    auto after = incremental.preview();
    ASSERT_TRUE(after.hasValue());
    EXPECT_FALSE(after->has_value());
}

TEST(IncrementalTranscriptionPreview, PausesKeepItNearOnceASecondAndWithinOneCore) {
    struct Pause {
        double previewSeconds;
        int threads;
        double pause;
    };
    for (const auto& [took, threads, pause] :
         {Pause{0.2, 2, 0.8}, Pause{0.5, 2, 0.5}, Pause{0.8, 2, 0.8}, Pause{1.5, 2, 1.5},
          Pause{0.5, 4, 1.5}, Pause{1.5, 1, 0.0}}) {
        EXPECT_DOUBLE_EQ(IncrementalTranscription::previewPause(took, threads), pause)
            << took << " s on " << threads << " threads";
    }
}

// Captured at 8 kHz: the windows fed through a resampler block by block, as the recorder's blocks
// arrive, read the same samples as the finished recording resampled at once, so they are kept.
TEST(IncrementalTranscriptionResampling, WindowsResampledBlockByBlockAreKept) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto at16k = recording(32.0);
    std::vector<float> at8k;
    for (std::size_t i = 0; i < at16k.size(); i += 2) {
        at8k.push_back(at16k[i]);
    }
    auto whole = recognizer->transcribe(at8k, 8000);
    ASSERT_TRUE(whole.hasValue());

    auto resampler = Resampler::create(8000, 16000);
    ASSERT_TRUE(resampler.hasValue());
    IncrementalTranscription incremental(recognizer);
    std::vector<float> converted(4096);
    for (std::size_t at = 0; at < at8k.size();) {
        const auto block =
            std::span(at8k).subspan(at, std::min<std::size_t>(441, at8k.size() - at));
        for (std::size_t consumed = 0; consumed < block.size();) {
            auto step = resampler->process(block.subspan(consumed), converted);
            ASSERT_TRUE(step.hasValue());
            consumed += step->consumed;
            incremental.append(std::span(converted).first(step->produced));
        }
        at += block.size();
    }
    ASSERT_TRUE(incremental.decodeSettledWindows().hasValue());
    EXPECT_EQ(incremental.decodedWindows(), 2u);
    auto result = incremental.finish(at8k, 8000);
    ASSERT_TRUE(result.hasValue());
    EXPECT_EQ(incremental.keptWindows(), 2u);
    EXPECT_EQ(tokenIds(*result), tokenIds(*whole));
}

} // namespace
} // namespace quillo::speech
