#include "app/support/DictationRig.hpp"

#include "app/support/PrivatePulseServer.hpp"
#include "speech/support/TrainedModel.hpp"

#include <QFile>
#include <QSettings>
#include <QTest>

namespace quillo::app::testing {

namespace {

QString settingsFile(const QTemporaryDir& dir) {
    // The folder is also where the recording goes, apart from any other test's.
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    return dir.filePath("settings.ini");
}

QString qtPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

DictationRig::DictationRig(std::unique_ptr<KeyEventTap> tap, Recogniser recogniser)
    : appState(std::make_unique<QSettings>(settingsFile(tmp), QSettings::IniFormat)),
      hotkey(std::move(tap)),
      recogniser_(recogniser), cues_{QUrl(), QUrl()} { // a cue would loop back into the mic
    auto& pulse = test::PrivatePulseServer::instance();
    silence_ = pulse.keepRunning();
    appState.setEnableFormatting(false);
    if (recogniser_ == Recogniser::cloud) {
        speech_ = pulse.speechFile();
        expected_ = QStringLiteral("Hello from Quillo ");
        server.script(
            {test::ScriptedAnswer(200, R"({"text":" Hello from Quillo","segments":[]})")});
        return;
    }
    namespace trained = speech::testing;
    const auto clip = trained::trainedExpectations().at("dictation").get<std::string>();
    speech_ = qtPath(trained::trainedClip(clip));
    expected_ = QString::fromStdString(
                    trained::trainedExpectations().at("clips").at(clip).get<std::string>()) +
                QLatin1Char(' ');
    onDevice_ =
        std::make_unique<ParakeetTranscriptionService>(qtPath(trained::compiledTrainedSet()));
}

DictationRig::~DictationRig() {
    if (shell_) {
        shell_->shutdown();
    }
    silence_->kill();
    silence_->waitForFinished();
}

bool DictationRig::start() {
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
    if (onDevice_) {
        parts.localTranscriptionService = onDevice_.get();
        parts.modelFileExists = [] { return true; };
    } else {
        parts.modelFileExists = [] { return false; };
        appState.setCloudTranscriptionChosen(true); // without the model, the cloud by choice
    }
    shell_ = std::make_unique<QuilloApplication>(parts);
    shell_->start();
    shell_->session().setupHotkeyIfNeeded();
    if (onDevice_ && !QTest::qWaitFor([&] { return onDevice_->isLoaded(); }, 60'000)) {
        return false;
    }
    bool warm = false;
    recorder.warmup([&] { warm = true; });
    return QTest::qWaitFor([&] { return warm; }, 10'000);
}

bool DictationRig::speakOnceRecording() {
    if (!QTest::qWaitFor([&] { return recorder.isCapturing(); }, 5000)) {
        return false;
    }
    test::PrivatePulseServer::instance().play(speech_);
    QTest::qWait(150);
    return true;
}

} // namespace quillo::app::testing
