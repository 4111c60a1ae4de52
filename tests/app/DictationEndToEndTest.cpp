// One whole dictation with every real part in place: the left Alt key goes down on a private X
// server, espeak-ng speaks into the PulseAudio microphone, the key goes up, the cloud server on
// 127.0.0.1 transcribes, and the text is pasted into the focused window.
#include "QtTestApp.hpp"
#include "ScriptedHttpServer.hpp"
#include "app/AppDelegate.hpp"
#include "app/Models/AppState.hpp"
#include "app/Platform/X11KeyEventTap.hpp"
#include "app/Services/AudioRecorderService.hpp"
#include "app/Services/GroqLLMService.hpp"
#include "app/Services/GroqTranscriptionService.hpp"
#include "app/Services/HotkeyService.hpp"
#include "app/Services/SoundFeedbackService.hpp"
#include "app/support/PrivatePulseServer.hpp"
#include "app/support/TestDesktop.hpp"

#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;

TEST(DictationEndToEndTest, HoldSpeakReleaseTypesTheCloudTranscriptIntoTheFocusedWindow) {
    testing::desktopApplication();
    auto& pulse = test::PrivatePulseServer::instance();
    const QString speech = pulse.speechFile();
    auto silence = pulse.keepRunning();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp.path())); // the recording goes here

    test::ScriptedHttpServer server;
    server.script({test::ScriptedAnswer(200, R"({"text":" Hello from Quillo","segments":[]})")});
    const auto baseUrl = ProxyBaseUrl::parse(server.baseUrl());
    ASSERT_TRUE(baseUrl.hasValue());

    AppState appState(
        std::make_unique<QSettings>(tmp.filePath("settings.ini"), QSettings::IniFormat));
    appState.setEnableFormatting(false);
    HotkeyService hotkey(std::make_unique<X11KeyEventTap>(testing::desktopDisplay()));
    AudioRecorderService recorder;
    GroqTranscriptionService cloud(*baseUrl);
    GroqLLMService llm(*baseUrl);
    SoundFeedbackService cues{QUrl(), QUrl()}; // a cue would loop back into the microphone

    AppDelegate::Collaborators parts;
    parts.appState = &appState;
    parts.hotkeyService = &hotkey;
    parts.audioRecorder = &recorder;
    parts.transcriptionService = &cloud;
    parts.llmService = &llm;
    parts.soundFeedback = &cues;
    parts.modelFileExists = [] { return false; };
    parts.fetchToken = [](QObject*, auto done) { done(QStringLiteral("test-token")); };
    AppDelegate delegate(parts, DictationTimings{});
    delegate.applicationDidFinishLaunching();
    delegate.setupHotkeyIfNeeded();
    bool warm = false;
    recorder.warmup([&] { warm = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return warm; }, 10'000));

    QLineEdit field;
    field.show();
    field.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));

    testing::SyntheticKeyboard keyboard;
    keyboard.press("Alt_L");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.isCapturing(); }, 5000));
    pulse.play(speech);
    QTest::qWait(150);
    keyboard.release("Alt_L");

    ASSERT_TRUE(QTest::qWaitFor([&] { return !field.text().isEmpty(); }, 15'000));
    EXPECT_EQ(field.text(), QStringLiteral("Hello from Quillo "));
    EXPECT_EQ(appState.lastTranscript(), field.text());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("RIFF"), std::string::npos) << "the recording went up";
    EXPECT_FALSE(QFile::exists(AudioRecorderService::recordingFilePath()));

    delegate.applicationWillTerminate();
    silence->kill();
    silence->waitForFinished();
}

} // namespace
} // namespace quillo::app
