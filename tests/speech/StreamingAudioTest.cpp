/*
 * Checks the disk-backed streaming audio source against the in-memory array source and against
 * AudioConverter's whole-file resampling. Each disk-backed source is made through
 * StreamingAudioSourceFactory in a TempDir, and a failed load throws its error description. The
 * tests cover window copies at out-of-range offsets and counts, and sample-by-sample agreement
 * with the whole-file conversion across input block edges. They also cover the raw temporary
 * file's name, size and removal, empty input, a missing temporary folder, and the journal lines
 * the conversions log.
 */
#include "AudioTestFiles.hpp"
#include "JournalCapture.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quillo::speech {
namespace {

using testing::makeSignal;
using testing::sine;
using testing::TempDir;
using testing::writeAudio;

// Turns the factory's Expected result into a plain value. The default rate of 16000 matches the
// files most tests write, so those files go through at the same rate.
DiskBackedSourceLoad makeSource(const TempDir& dir, const std::filesystem::path& file,
                                int rate = 16000) {
    auto made = StreamingAudioSourceFactory(dir.path()).makeDiskBackedSource(file, rate);
    if (!made) {
        // Throwing instead of returning lets every test use the result directly, and gtest reports
        // the uncaught exception as a failure of that test.
        throw std::runtime_error(made.error().description());
    }
    return std::move(*made);
}

TEST(StreamingAudioTest, BothSourcesCopyTheSameWindows) {
    const TempDir dir;
    const std::vector<float> samples{1, 2, 3, 4, 5};
    writeAudio(dir / "five.wav", 16000, 1, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto load = makeSource(dir, dir / "five.wav");
    const ArrayAudioSampleSource array(samples);
    const ArrayAudioSampleSource empty({});

    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected; // destination of 4, prefilled with -1
    };
    // Every case returns true, because clamping is not a failure. A negative offset reads from
    // sample 0 and keeps its count (offset -3, count 2 gives 1, 2). Offset 3 with count 4 stops at
    // the source's end after 4, 5. Offsets 5 and 9, and counts 0 and -2, write nothing. Offset 2
    // with count 100 copies only the three samples left.
    const Case cases[] = {
        {0, 4, {1, 2, 3, 4}},      {-3, 2, {1, 2, -1, -1}},  {3, 4, {4, 5, -1, -1}},
        {5, 2, {-1, -1, -1, -1}},  {9, 2, {-1, -1, -1, -1}}, {1, 0, {-1, -1, -1, -1}},
        {1, -2, {-1, -1, -1, -1}}, {2, 100, {3, 4, 5, -1}}, // never past the destination
    };
    // The same table runs against both implementations through the base pointer, so they must
    // agree on every clamp.
    for (const StreamingAudioSampleSource* source :
         {static_cast<const StreamingAudioSampleSource*>(&array),
          static_cast<const StreamingAudioSampleSource*>(&load.source)}) {
        ASSERT_EQ(source->sampleCount(), 5);
        for (const Case& c : cases) {
            std::vector<float> destination(4, -1);
            ASSERT_TRUE(source->copySamples(destination, c.offset, c.count));
            EXPECT_EQ(destination, c.expected) << "offset " << c.offset << " count " << c.count;
        }
    }
    // An empty array source reports success for a nonzero count but writes nothing.
    std::vector<float> untouched(2, -1);
    ASSERT_TRUE(empty.copySamples(untouched, 0, 2));
    EXPECT_EQ(untouched, std::vector<float>(2, -1));
}

TEST(StreamingAudioTest, DiskBackedSourceMatchesTheWholeFileConversion) {
    const TempDir dir;
    // Several input blocks of 44.1 kHz stereo, so block edges are crossed.
    const auto stereo = makeSignal(44100 * 3, 2, [](std::size_t i, int c) {
        return sine(c == 0 ? 300 : 700, 44100, i, 0.4f);
    });
    // The file holds three seconds, with a 300 Hz tone on the left channel and a 700 Hz tone on
    // the right.
    writeAudio(dir / "long.wav", 44100, 2, stereo);
    auto load = makeSource(dir, dir / "long.wav");
    const auto whole = AudioConverter().resampleAudioFile(dir / "long.wav");
    ASSERT_TRUE(whole);

    // The streamed length must equal the whole-file conversion's length exactly, not only roughly.
    ASSERT_EQ(load.source.sampleCount(), static_cast<std::int64_t>(whole->size()));
    std::vector<float> streamed(whole->size());
    ASSERT_TRUE(load.source.copySamples(streamed, 0, load.source.sampleCount()));
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        // The values must match within 1e-4, not bit for bit, so the streaming path may round a
        // little differently from the whole-file path.
        ASSERT_NEAR(streamed[i], (*whole)[i], 1e-4) << i;
    }
    EXPECT_GE(load.loadDuration, 0.0);

    // The raw file: "quillo-streaming-<UUID>.raw" in the temporary directory, 4 bytes a sample.
    const auto raw = load.source.fileURL();
    EXPECT_EQ(raw.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(
        raw.filename().string(),
        std::regex("quillo-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                   "[0-9A-F]{12}\\.raw")))
        << raw;
    // The raw file holds 4 bytes per converted sample, so its size follows from the sample count
    // alone.
    EXPECT_EQ(std::filesystem::file_size(raw), streamed.size() * 4);

    // cleanup deletes the raw file. The second call finds nothing to delete and must still not
    // fail.
    load.source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(raw));
    load.source.cleanup(); // nothing left to do
    std::vector<float> afterCleanup(3);
    // Reads keep working after the file is deleted and return the same values as before.
    ASSERT_TRUE(load.source.copySamples(afterCleanup, 1000, 3)); // still mapped
    EXPECT_EQ(afterCleanup[0], streamed[1000]);
}

TEST(StreamingAudioTest, SameRateAndManyChannels) {
    const TempDir dir;
    // These values are exact in float. A mono float WAV already at the target rate must therefore
    // come back equal, not merely near.
    const std::vector<float> exact{0.5f, -0.25f, 0.125f, 0.0f};
    writeAudio(dir / "exact.wav", 16000, 1, exact, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    {
        // The source lives only inside this block and is destroyed without cleanup. The entry
        // count at the end of the test relies on its raw file being deleted by then.
        const auto load = makeSource(dir, dir / "exact.wav");
        std::vector<float> copied(4);
        ASSERT_TRUE(load.source.copySamples(copied, 0, 4));
        EXPECT_EQ(copied, exact);
    } // a source that nobody cleaned up removes its file when it goes

    const auto six =
        makeSignal(48000, 6, [](std::size_t i, int c) { return sine(200, 48000, i) * float(c); });
    writeAudio(dir / "six.wav", 48000, 6, six);
    const auto load = makeSource(dir, dir / "six.wav");
    // 48000 frames at 48 kHz is one second, which is about 16000 samples at 16 kHz, give or take
    // one.
    EXPECT_NEAR(static_cast<double>(load.source.sampleCount()), 16000.0, 1.0);
    // Exactly three entries means the first source's raw file was deleted when that source was
    // destroyed.
    EXPECT_EQ(dir.entries().size(), 3U); // exact.wav, six.wav and the live source's file
}

TEST(StreamingAudioTest, EmptyAudioAndAMissingTemporaryFolder) {
    const TempDir dir;
    // The WAV holds no frames at all.
    writeAudio(dir / "silence.wav", 44100, 2, {});
    const auto load = makeSource(dir, dir / "silence.wav");
    EXPECT_EQ(load.source.sampleCount(), 0);
    std::vector<float> untouched(2, -1);
    // A zero-length disk source behaves like the empty array source: it reports success and leaves
    // the destination alone.
    ASSERT_TRUE(load.source.copySamples(untouched, 0, 2));
    EXPECT_EQ(untouched, std::vector<float>(2, -1));
    const auto whole = AudioConverter().resampleAudioFile(dir / "silence.wav");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->empty());

    // The folder "gone" is never created, so the factory cannot create its buffer file there. The
    // message names that path and the file-name prefix.
    const auto gone = dir / "gone";
    const auto failed =
        StreamingAudioSourceFactory(gone).makeDiskBackedSource(dir / "silence.wav", 16000);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().description().starts_with(
        "Processing failed: Failed to create temporary audio buffer at " + gone.string() +
        "/quillo-streaming-"))
        << failed.error().description();
}

TEST(StreamingAudioTest, ConversionsDescribeThemselvesInTheLog) {
    // captureJournal runs the lambda and collects the journal entries it writes. A non-empty
    // setupFailure means no capture could be made, and the test is then skipped rather than
    // failed.
    const auto capture = testing::captureJournal([] {
        const TempDir dir;
        const auto stereo =
            makeSignal(44100, 2, [](std::size_t i, int) { return sine(300, 44100, i); });
        writeAudio(dir / "stereo.wav", 44100, 2, stereo);
        (void)makeSource(dir, dir / "stereo.wav");
        // The results below are thrown away, since only the log lines matter. With the debug flag
        // set, AudioConverter logs its conversions. The 1800 zeros are 300 times six, matching the
        // buffer's six channels.
        const AudioConverter debugging(std::nullopt, /*debug=*/true);
        (void)debugging.resampleAudioFile(dir / "stereo.wav");
        (void)debugging.resampleBuffer({{48000, 6}, 300, std::vector<float>(1800, 0.0f)});
    });
    if (!capture.setupFailure.empty()) {
        GTEST_SKIP() << "cannot make a private journal socket: " << capture.setupFailure;
    }
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries) {
        // at throws if an entry lacks either field, which fails the test.
        lines.push_back(entry.at("CATEGORY") + ": " + entry.at("MESSAGE"));
    }
    // Order matters, because the vectors are compared whole: first the three lines from the
    // streaming source, then the file conversion, then the buffer conversion. 64000 bytes is 16000
    // samples at 4 bytes each. The ratio is 16000 / 44100.
    const std::vector<std::string> expected{
        "StreamingAudioSourceFactory: Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch",
        "StreamingAudioSourceFactory: Streaming audio temp file size=64000 bytes",
        "StreamingAudioSourceFactory: Streaming audio total samples=16000",
        "AudioConverter: Audio conversion: 44100 samples → 16000 samples, ratio: "
        "0.36281179138321995",
        "AudioConverter: Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace quillo::speech
