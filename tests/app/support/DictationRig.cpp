/*
 * Sets up one dictation test. The constructor points the settings file, TMPDIR and XDG_RUNTIME_DIR
 * at the rig's temporary folder, scripts the fake cloud's single reply and starts a silent stream
 * on the private PulseAudio server. start() wires the real services into a QuilloApplication and
 * waits for the recorder to warm up. speakOnceRecording() plays the spoken sentence once a
 * recording runs. The destructor shuts the application down before it stops the silent stream.
 */
#include "app/support/DictationRig.hpp"

#include "app/support/PrivatePulseServer.hpp"

#include <QFile>
#include <QSettings>
#include <QTest>

namespace quillo::app::testing {

namespace {

// Runs inside appState's initializer and relies on tmp being declared before it, so the folder
// already exists.
QString settingsFile(const QTemporaryDir& dir) {
    // The folder is also where the recording goes, apart from any other test's.
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    return dir.filePath("settings.ini");
}

} // namespace

DictationRig::DictationRig(std::unique_ptr<KeyEventTap> tap)
    : appState(std::make_unique<QSettings>(settingsFile(tmp), QSettings::IniFormat)),
      hotkey(std::move(tap)), cues_{QUrl(), QUrl()} { // a cue would loop back into the mic
    auto& pulse = test::PrivatePulseServer::instance();
    speech_ = pulse.speechFile();
    silence_ = pulse.keepRunning();
    expected_ = QStringLiteral("Hello from Quillo ");
    // The reply's text begins with a space, while expected_ ends with one.
    server.script({test::ScriptedAnswer(200, R"({"text":" Hello from Quillo","segments":[]})")});
    appState.setEnableFormatting(false);
}

DictationRig::~DictationRig() {
    // shell_ is null when start() was never called or returned before creating it.
    if (shell_) {
        shell_->shutdown();
    }
    silence_->kill();
    silence_->waitForFinished();
}

bool DictationRig::start() {
    // An unparsable server URL creates nothing, and start() reports failure.
    const auto baseUrl = ProxyBaseUrl::parse(server.baseUrl());
    if (!baseUrl) {
        return false;
    }
    cloud_ = std::make_unique<AudioTranscriptionsClient>(*baseUrl);
    llm_ = std::make_unique<ChatCompletionsClient>(*baseUrl);
    DictationServices parts;
    parts.appState = &appState;
    parts.hotkeyService = &hotkey;
    parts.audioRecorder = &recorder;
    parts.transcriptionService = cloud_.get();
    parts.llmService = llm_.get();
    parts.soundFeedback = &cues_;
    parts.fetchToken = [](QObject*, auto done) { done(QStringLiteral("test-token")); };
    parts.modelFileExists = [] { return false; };
    appState.setCloudTranscriptionChosen(true); // without the model, the cloud by choice
    shell_ = std::make_unique<QuilloApplication>(parts);
    shell_->start();
    shell_->session().setupHotkeyIfNeeded();
    bool warm = false;
    // qWaitFor runs the event loop for up to 10 s until the warmup callback sets warm.
    recorder.warmup([&] { warm = true; });
    return QTest::qWaitFor([&] { return warm; }, 10'000);
}

bool DictationRig::speakOnceRecording() {
    // play() blocks, while the event loop keeps running, until paplay has finished.
    if (!QTest::qWaitFor([&] { return recorder.isCapturing(); }, 5000)) {
        return false;
    }
    test::PrivatePulseServer::instance().play(speech_);
    QTest::qWait(150);
    return true;
}

} // namespace quillo::app::testing
