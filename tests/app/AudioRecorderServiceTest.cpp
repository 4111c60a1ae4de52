#include "app/Services/Recording/AudioRecorderService.hpp"

#include "app/Platform/Audio/PulseConnection.hpp"
#include "app/Services/Recording/AudioLevel.hpp"
#include "app/Services/Recording/MicrophoneChoice.hpp"
#include "app/Services/Recording/MicrophoneSources.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/support/PrivatePulseServer.hpp"
#include "app/support/QtTestApp.hpp"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <vector>

namespace quillo::app {
namespace {

using test::LoadedModule;
using test::PrivatePulseServer;

// A microphone that hears a steady tone, beside the default one, which hears silence while the
// fixture plays it into the sink under it.
const QStringList toneMicrophone{"module-sine-source", "source_name=tonemic", "frequency=440"};

struct WavContents {
    SF_INFO info{};
    std::vector<float> samples;
};

WavContents readWav(const QString& path) {
    WavContents wav;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &wav.info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path.toStdString() << ": " << sf_strerror(nullptr);
        return wav;
    }
    wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
    sf_readf_float(file, wav.samples.data(), wav.info.frames);
    sf_close(file);
    return wav;
}

// The loudest 4096-frame block of a recording, by the meter's own measure.
float loudestBlock(const std::vector<float>& samples) {
    float loudest = 0;
    for (std::size_t start = 0; start < samples.size(); start += 4096) {
        const std::size_t length = std::min<std::size_t>(4096, samples.size() - start);
        loudest = std::max(loudest, blockLevel(std::span(samples).subspan(start, length)));
    }
    return loudest;
}

class AudioRecorderServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApp();
        pulse_ = &PrivatePulseServer::instance();
        // Each test records into a runtime directory of its own (private, as the session's is).
        ASSERT_TRUE(tmp_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp_.path()));
        speech_ = pulse_->speechFile();
        silence_ = pulse_->keepRunning();
    }

    void TearDown() override {
        silence_->kill();
        silence_->waitForFinished();
    }

    void warmUp(AudioRecorderService& recorder) {
        bool warmed = false;
        recorder.warmup([&] { warmed = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return warmed; }, 10'000));
    }

    void prepare(AudioRecorderService& recorder) {
        bool prepared = false;
        recorder.prepareRecording([&](Expected<void, AudioRecorderError> result) {
            EXPECT_TRUE(result.hasValue());
            prepared = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return prepared; }, 10'000));
    }

    // One dictation: prepare, capture while `during` runs (plus a little tail), stop.
    template <typename During>
    void record(AudioRecorderService& recorder, During during) {
        prepare(recorder);
        recorder.beginCapture();
        ASSERT_TRUE(recorder.isCapturing());
        during();
        QTest::qWait(300);
        recorder.stopRecording();
    }

    // Half a second from the moment the input delivers its first block: a source just loaded
    // on a busy machine can take longer than that to start.
    void recordHalfASecond(AudioRecorderService& recorder) {
        record(recorder, [] {
            EXPECT_TRUE(QTest::qWaitFor(
                [] { return QFile::exists(AudioRecorderService::recordingFilePath()); }, 10'000))
                << "the input delivered nothing";
            QTest::qWait(500);
        });
    }

    PrivatePulseServer* pulse_ = nullptr;
    QTemporaryDir tmp_;
    QString speech_;
    std::unique_ptr<QProcess> silence_;
};

TEST(AudioLevelTest, IsThreeTimesTheRmsCappedAtOne) {
    struct Case {
        std::vector<float> samples;
        float level;
    };
    const std::vector<Case> cases = {
        {std::vector<float>(4096, 0.1f), 0.3f}, {std::vector<float>(4096, 0.5f), 1.0f}, {{}, 0.0f},
        {{0.2f, -0.2f, 0.2f, -0.2f}, 0.6f},     {std::vector<float>(4096, 0.0f), 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(blockLevel(c.samples), c.level, 1e-5) << "block of " << c.samples.size();
    }
}

TEST_F(AudioRecorderServiceTest, RecordsSpeechAsSixteenBitMonoWavAtTheMicrophonesRate) {
    AudioRecorderService recorder;
    warmUp(recorder);
    EXPECT_TRUE(recorder.hasPermission());
    EXPECT_TRUE(recorder.isPrepared());
    record(recorder, [&] { pulse_->play(speech_); });

    // In Quillo's own folder of the runtime directory, readable by this user alone.
    const QString path = AudioRecorderService::recordingFilePath();
    EXPECT_EQ(recorder.recordingURL(), QUrl::fromLocalFile(path));
    EXPECT_EQ(path, tmp_.filePath(QStringLiteral("quillo/quillo-recording.wav")));
    EXPECT_EQ(QFile::permissions(path),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(QFile::permissions(QFileInfo(path).path()), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ReadUser |
                                                              QFile::WriteUser | QFile::ExeUser);
    const WavContents wav = readWav(recorder.recordingURL().toLocalFile());
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.samplerate, 44100) << "the microphone's rate, not the sink's 48 kHz";

    // The whole sentence reached the file, its end included (the virtual microphone delivers
    // audio only while something plays, so the file is not as long as the dictation).
    const WavContents spoken = readWav(speech_);
    const double seconds = static_cast<double>(wav.info.frames) / wav.info.samplerate;
    EXPECT_GE(seconds, static_cast<double>(spoken.info.frames) / spoken.info.samplerate);
    EXPECT_LE(seconds, recorder.recordingDuration() + 0.2);
    EXPECT_DOUBLE_EQ(recorder.recordingDuration(), recorder.sampleCount() * 0.05);

    // The meter saw the speech: its peak is the level of the loudest block in the file.
    EXPECT_GE(recorder.peakAudioLevel(), 0.03f);
    EXPECT_NEAR(recorder.peakAudioLevel(), loudestBlock(wav.samples), 0.05f);
}

TEST_F(AudioRecorderServiceTest, NextDictationStartsFromAnEmptyFileAndSilenceIsSilent) {
    AudioRecorderService recorder;
    warmUp(recorder);
    record(recorder, [&] { pulse_->play(speech_); });
    const QString path = recorder.recordingURL().toLocalFile();
    ASSERT_GT(loudestBlock(readWav(path).samples), 0.03f);

    record(recorder, [] { QTest::qWait(500); });
    EXPECT_GE(recorder.sampleCount(), 2);
    EXPECT_LT(recorder.peakAudioLevel(), 0.03f) << "the controller's silence test";
    const WavContents wav = readWav(path);
    EXPECT_GT(wav.info.frames, 0);
    EXPECT_LT(loudestBlock(wav.samples), 0.01f) << "nothing of the first dictation is left";

    recorder.cleanupTempFile();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(recorder.recordingURL().isEmpty());
    EXPECT_EQ(recorder.recordingDuration(), 0.0);
    recorder.cleanupTempFile(); // nothing left to delete: no effect
}

TEST_F(AudioRecorderServiceTest, FallsBackToTheBuiltInMicrophoneWhenTheWarmStreamDies) {
    // A USB microphone as the default input, and a built-in one fed from a sink of its own.
    const QString isink =
        pulse_->pactl({"load-module", "module-null-sink", "sink_name=isink", "rate=48000"});
    const QString intmic = pulse_->pactl(
        {"load-module", "module-remap-source", "master=isink.monitor", "source_name=intmic",
         "channels=1",
         "source_properties=\"device.description=Internal device.form_factor=internal\""});
    const QString usbmic = pulse_->pactl(
        {"load-module", "module-remap-source", "master=vsink.monitor", "source_name=usbmic",
         "channels=1", "source_properties=device.description=Headset"});
    pulse_->pactl({"set-default-source", "usbmic"});
    const auto restore = qScopeGuard([&] {
        pulse_->pactl({"set-default-source", "vmic"});
        for (const QString& module : {usbmic, intmic, isink}) {
            pulse_->pactl({"unload-module", module.trimmed()});
        }
    });

    AudioRecorderService recorder;
    warmUp(recorder);
    // The sound server drops its clients (as when it restarts): the warm stream is gone.
    pulse_->restartClientSocket();

    record(recorder, [&] { pulse_->play(speech_, QStringLiteral("isink")); });
    EXPECT_GE(recorder.peakAudioLevel(), 0.03f) << "the speech came through the built-in mic";
    EXPECT_GT(loudestBlock(readWav(recorder.recordingURL().toLocalFile()).samples), 0.03f);
}

TEST_F(AudioRecorderServiceTest, RecordsFromThePreferredInputAndFromTheDefaultWithoutOne) {
    LoadedModule tone(toneMicrophone);
    AudioRecorderService recorder;
    recorder.setPreferredInput("tonemic");
    warmUp(recorder);
    recordHalfASecond(recorder);
    const QString path = recorder.recordingURL().toLocalFile();
    EXPECT_GT(loudestBlock(readWav(path).samples), 0.3f) << "the tone of the chosen input";

    recorder.setPreferredInput(std::nullopt);
    recordHalfASecond(recorder);
    EXPECT_LT(loudestBlock(readWav(path).samples), 0.01f) << "the default input hears silence";
}

// The user's microphone unplugged and plugged back in: the default one meanwhile, said once and
// not at every dictation; the chosen one again from the dictation after it returns, but not in
// the middle of one.
TEST_F(AudioRecorderServiceTest, AMissingMicrophoneIsReplacedByTheDefaultOnceUntilItReturns) {
    QTemporaryDir home;
    AppState appState(std::make_unique<QSettings>(home.filePath(QStringLiteral("Quillo.conf")),
                                                  QSettings::IniFormat));
    appState.setMicrophone(QStringLiteral("tonemic"));
    LoadedModule tone(toneMicrophone);
    MicrophoneSources sources;
    sources.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sources.contains("tonemic"); }, 10'000));
    AudioRecorderService recorder;
    MicrophoneChoice choice(appState, sources, recorder);
    QSignalSpy toasts(&NotificationCenter::shared(), &NotificationCenter::toast);
    warmUp(recorder);
    const auto loudness = [&] {
        return loudestBlock(readWav(recorder.recordingURL().toLocalFile()).samples);
    };
    recordHalfASecond(recorder);
    EXPECT_GT(loudness(), 0.3f) << "the chosen microphone";
    const QString label = sources.labelFor(QStringLiteral("tonemic"));

    tone.unload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !appState.microphoneNotice().isEmpty(); }, 10'000));
    EXPECT_EQ(appState.microphoneNotice(),
              QStringLiteral("Microphone \u201c%1\u201d is not connected \u2014 using the default "
                             "microphone")
                  .arg(label));
    for (int dictation = 0; dictation < 2; ++dictation) {
        record(recorder, [&] { pulse_->play(speech_); });
        EXPECT_GT(loudness(), 0.03f) << "the default microphone heard the speech";
    }
    ASSERT_EQ(toasts.count(), 1);
    EXPECT_EQ(toasts.front().front().toString(), appState.microphoneNotice());

    prepare(recorder);
    recorder.beginCapture();
    tone.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return appState.microphoneNotice().isEmpty(); }, 10'000));
    QTest::qWait(300);
    recorder.stopRecording();
    EXPECT_LT(loudness(), 0.01f) << "the running dictation stays on the default microphone";

    recordHalfASecond(recorder);
    EXPECT_GT(loudness(), 0.3f) << "back on the chosen microphone, without a restart";
    EXPECT_EQ(toasts.count(), 1);
}

// A sound system with no input at all (no server, or every source gone).
class NoInputDevices final : public AudioCaptureDevices {
public:
    bool hasPermission() override { return true; }
    std::unique_ptr<AudioCaptureStream> openStream(const std::optional<std::string>&) override {
        return nullptr;
    }
    std::optional<std::string> defaultInput() override { return std::nullopt; }
    std::optional<std::string> builtInInput() override { return std::nullopt; }
};

TEST_F(AudioRecorderServiceTest, WithoutAnyInputTheRecordingStaysEmpty) {
    AudioRecorderService recorder(std::make_shared<NoInputDevices>());
    prepare(recorder);
    recorder.beginCapture();
    EXPECT_FALSE(recorder.isCapturing());
    QTest::qWait(200);
    recorder.stopRecording();
    EXPECT_EQ(recorder.sampleCount(), 0) << "the controller treats it as silent";
    EXPECT_FALSE(QFile::exists(AudioRecorderService::recordingFilePath()));
}

} // namespace
} // namespace quillo::app
