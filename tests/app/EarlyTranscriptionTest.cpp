// A long dictation recognised on the device with the tiny model while it is recorded: the
// recorder's blocks (at the capture rate, from another thread) are fed in, the settled windows
// are decoded on the pool, and the text at the release is the one the finished recording gives
// on its own. A cancelled dictation's windows are dropped.
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/support/QtTestApp.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/Resampler.hpp"
#include "speech/support/HubTestSupport.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace quillo::test {
namespace {

namespace fs = std::filesystem;
using app::ParakeetTranscriptionService;
using app::RecordedAudio;

constexpr int patienceMs = 120'000;
constexpr double captureRate = 48000;

// About 40 s of the tiny model's speech, as a 48 kHz microphone captures it.
RecordedAudio longDictation() {
    std::vector<float> speech;
    for (const char* file : {"longform/joined.wav", "clips/medium.wav"}) {
        auto samples = speech::AudioConverter().resampleAudioFile(fs::path(QUILLO_FIXTURES_DIR) /
                                                                  "parakeet-tiny" / file);
        EXPECT_TRUE(samples.hasValue());
        speech.insert(speech.end(), samples->begin(), samples->end());
    }
    auto resampler = speech::Resampler::create(16000, captureRate);
    EXPECT_TRUE(resampler.hasValue());
    std::vector<float> captured(speech.size() * 3 + 4096);
    std::size_t produced = 0;
    for (std::size_t consumed = 0; consumed < speech.size();) {
        auto step = resampler->process(std::span(speech).subspan(consumed),
                                       std::span(captured).subspan(produced));
        consumed += step->consumed;
        produced += step->produced;
    }
    captured.resize(produced);
    return {std::move(captured), captureRate};
}

class EarlyTranscriptionTest : public ::testing::Test {
protected:
    EarlyTranscriptionTest() {
        ensureQtApp();
        fs::copy(compiledTinySet(), modelFolder, fs::copy_options::recursive);
        transcription.setConfidenceThreshold(0); // random weights: confidence at the floor
        bool loaded = false;
        transcription.loadModel([&](auto result) { loaded = result.hasValue(); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return loaded; }, patienceMs));
    }

    // The recorder's writer thread: 10 ms blocks, in order.
    static void feedFromAnotherThread(const app::LocalTranscriber::SampleFeed& feed,
                                      const RecordedAudio& audio) {
        std::thread writer([&] {
            const auto block = static_cast<std::size_t>(audio.sampleRate / 100);
            for (std::size_t at = 0; at < audio.samples.size(); at += block) {
                feed(std::span(audio.samples)
                         .subspan(at, std::min(block, audio.samples.size() - at)),
                     audio.sampleRate);
            }
        });
        writer.join();
    }

    QString transcribe(RecordedAudio audio) {
        std::optional<ParakeetTranscriptionService::Result> result;
        transcription.transcribe(std::move(audio),
                                 [&](auto answer) { result = std::move(answer); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
        if (!result || !*result) {
            ADD_FAILURE() << (result ? result->error().description().toStdString() : "no answer");
            return {};
        }
        return **result;
    }

    TemporaryFolder folder;
    fs::path modelFolder = folder.path() / "set";
    ParakeetTranscriptionService transcription{QString::fromStdString(modelFolder.string())};
};

TEST_F(EarlyTranscriptionTest, WindowsDecodedWhileRecordingGiveTheWholeRecordingsText) {
    const RecordedAudio audio = longDictation();
    const QString whole = transcribe(audio);
    ASSERT_FALSE(whole.isEmpty());

    const auto feed = transcription.beginEarlyTranscription({});
    ASSERT_TRUE(feed);
    feedFromAnotherThread(feed, audio);
    // 40 s settle the first two 15 s windows; the last is left for the release.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return transcription.earlyWindowsDecoded() == 2; }, patienceMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !transcription.isBusy(); }, patienceMs));
    EXPECT_EQ(transcribe(audio), whole);
    EXPECT_EQ(transcription.earlyWindowsDecoded(), 0u) << "the next dictation starts afresh";
}

TEST_F(EarlyTranscriptionTest, ACancelledDictationsWindowsAreDroppedAndItsFeedGoesQuiet) {
    const RecordedAudio audio = longDictation();
    const auto cancelled = transcription.beginEarlyTranscription({});
    feedFromAnotherThread(cancelled, audio);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return transcription.earlyWindowsDecoded() >= 1; }, patienceMs));
    transcription.cancelEarlyTranscription();
    EXPECT_EQ(transcription.earlyWindowsDecoded(), 0u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !transcription.isBusy(); }, patienceMs));

    // The next dictation is another recording: nothing of the cancelled one is in its text.
    RecordedAudio other = audio;
    std::reverse(other.samples.begin(), other.samples.end());
    const QString expected = transcribe(other);
    const auto next = transcription.beginEarlyTranscription({});
    feedFromAnotherThread(cancelled, audio); // a late block of the cancelled dictation
    feedFromAnotherThread(next, other);
    EXPECT_EQ(transcribe(other), expected);
}

// While recording, the words so far arrive about once a second: the text the recording fed so far
// gives; they stop when the dictation is transcribed. (Captured at the engine's rate here: a
// resampled feed lacks the converter's last few milliseconds until the recording ends.)
TEST_F(EarlyTranscriptionTest, WordsSoFarArriveWhileRecordingAndStopAtTheEnd) {
    auto samples = speech::AudioConverter().resampleAudioFile(
        fs::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny" / "longform" / "joined.wav");
    ASSERT_TRUE(samples.hasValue());
    samples->resize(20 * 16000);
    const RecordedAudio audio{std::move(*samples), 16000};
    const QString whole = transcribe(audio);
    std::vector<QString> previews;
    const auto feed = transcription.beginEarlyTranscription(
        [&](const QString& text) { previews.push_back(text); });
    feedFromAnotherThread(feed, audio);
    ASSERT_TRUE(QTest::qWaitFor([&] { return previews.size() >= 2; }, patienceMs));
    EXPECT_EQ(ParakeetTranscriptionService::addTerminalPunctuation(previews.back()), whole);
    EXPECT_EQ(transcribe(audio), whole);
    const std::size_t shown = previews.size();
    QTest::qWait(2500);
    EXPECT_EQ(previews.size(), shown) << "no words after the dictation ended";
}

} // namespace
} // namespace quillo::test
