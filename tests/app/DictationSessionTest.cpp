// The session controller against the real recorder (a private PulseAudio daemon with espeak-ng
// speech at its microphone), the real cloud clients (a scripted HTTP server on 127.0.0.1) and a
// scripted on-device recogniser; the hotkey's callbacks are called as the key tap would.
#include "QtTestApp.hpp"
#include "ScriptedHttpServer.hpp"
#include "app/Dictation/DictationTimings.hpp"
#include "app/Indicators/RecordingIndicator.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/QuilloApplication.hpp"
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/support/PrivatePulseServer.hpp"
#include "app/support/TestDesktop.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using Kind = RecordingState::Kind;

// A key tap that never sees a key: the test calls the hotkey's callbacks itself. It can refuse
// to start, as a tap without keyboard access does.
class ScriptedTap : public KeyEventTap {
public:
    explicit ScriptedTap(int refusals) : refusals_(refusals) {}
    bool start(Handler) override {
        ++starts;
        if (refusals_ > 0) {
            --refusals_;
            return false;
        }
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    void setSpaceCaptured(bool) override {}
    // What the shortcut portal does when the user declines the shortcut.
    void giveUp(const QString& why) {
        running_ = false;
        reportFailure(why);
    }

    int starts = 0;

private:
    int refusals_;
    bool running_ = false;
};

class ScriptedRecogniser : public LocalTranscriber {
public:
    struct Boost {
        QStringList terms;
        std::optional<VocabularyBoostStrength> strength;
        bool operator==(const Boost&) const = default;
    };

    // A load takes `loadTime` and fails with `loadFailure` when one is set; a transcription
    // while unloaded waits for a load, as the real service does.
    void loadModel(std::function<void(LoadResult)> done) override {
        if (!boostsBeforeLoad) {
            boostsBeforeLoad = boosts.size();
        }
        loadWaiters_.push_back(std::move(done));
        if (loading) {
            return;
        }
        loading = true;
        ++loads;
        QTimer::singleShot(loadTime, [this] {
            loading = false;
            const LoadResult result =
                loadFailure ? LoadResult(Unexpected{*loadFailure}) : LoadResult();
            loaded = result.hasValue();
            for (auto& waiter : std::exchange(loadWaiters_, {})) {
                waiter(result);
            }
        });
    }
    void unloadModel() override {
        loaded = false;
        ++unloads;
    }
    bool isLoaded() const override { return loaded; }
    void boostVocabulary(QStringList terms, std::optional<VocabularyBoostStrength> strength,
                         std::function<void(BoostResult)> applied) override {
        boosts.push_back({std::move(terms), strength});
        applied({});
    }
    void transcribe(RecordedAudio audio, std::function<void(Result)> done) override {
        if (!loaded) {
            loadModel([this, audio = std::move(audio), done](LoadResult result) mutable {
                if (!result) {
                    done(Unexpected{result.error()});
                    return;
                }
                transcribe(std::move(audio), done);
            });
            return;
        }
        received.push_back(std::move(audio));
        const Result answer = answers.empty() ? Result(QString()) : answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        QTimer::singleShot(delay, [done, answer] { done(answer); });
    }

    // Each dictation's samples as the recorder hands them over while recording (writer thread).
    SampleFeed beginEarlyTranscription(PreviewHandler handler) override {
        ++earlyBegins;
        preview = std::move(handler);
        const std::lock_guard lock(fedMutex_);
        fed_ = {};
        return [this](std::span<const float> block, double sampleRate) {
            const std::lock_guard feedLock(fedMutex_);
            fed_.sampleRate = sampleRate;
            fed_.samples.insert(fed_.samples.end(), block.begin(), block.end());
        };
    }
    void cancelEarlyTranscription() override { ++earlyCancels; }
    RecordedAudio fed() const {
        const std::lock_guard lock(fedMutex_);
        return fed_;
    }

    std::deque<Result> answers;
    std::chrono::milliseconds delay{10};
    int earlyBegins = 0;
    int earlyCancels = 0;
    PreviewHandler preview; // the dictation begun last's
    std::vector<RecordedAudio> received;
    std::vector<Boost> boosts;
    std::optional<std::size_t> boostsBeforeLoad;
    std::chrono::milliseconds loadTime{0};
    std::optional<LocalTranscriptionError> loadFailure;
    bool loaded = false;
    bool loading = false;
    int loads = 0;
    int unloads = 0;

private:
    mutable std::mutex fedMutex_;
    RecordedAudio fed_;
    std::vector<std::function<void(LoadResult)>> loadWaiters_;
};

class CountingIndicator : public RecordingIndicator {
public:
    void show() override {
        visible = true;
        ++shows;
    }
    void hide() override { visible = false; }
    bool isVisible() const override { return visible; }

    bool visible = false;
    int shows = 0;
};

constexpr DictationTimings fastTimings() {
    DictationTimings timings;
    timings.permissionRetry = 100ms;
    timings.stateTimeout = 1500ms;
    timings.errorDisplay = 400ms;
    timings.hotkeySetupDelay = 10ms;
    timings.recorderRewarmDelay = 10ms;
    timings.onboardingDelay = 10ms;
    timings.onDeviceGuardPerRecordedSecond = 0ms;
    return timings;
}

class DictationSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApp();
        pulse_ = &PrivatePulseServer::instance(); // lives in the real temporary folder
        ASSERT_TRUE(tmp_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp_.path())); // the recording goes here
        speech_ = pulse_->speechFile();
        silence_ = pulse_->keepRunning();
        appState_ = std::make_unique<AppState>(
            std::make_unique<QSettings>(tmp_.filePath("settings.ini"), QSettings::IniFormat));
        appState_->setEnableFormatting(false);
    }

    void TearDown() override {
        app_.reset();
        if (silence_) {
            silence_->kill();
            silence_->waitForFinished();
        }
    }

    // Builds and launches the controller; the hotkey's tap refuses `refusals` starts.
    // With `countAccessRequests` false the controller raises the access request its own way.
    // `keyboard`: a real key tap to use instead of the scripted one.
    void launch(bool modelInstalled, int refusals = 0, bool countAccessRequests = true,
                std::unique_ptr<KeyEventTap> keyboard = nullptr) {
        if (keyboard) {
            hotkey_ = std::make_unique<HotkeyService>(std::move(keyboard));
        } else {
            auto tap = std::make_unique<ScriptedTap>(refusals);
            tap_ = tap.get();
            hotkey_ = std::make_unique<HotkeyService>(std::move(tap));
        }
        recorder_ = std::make_unique<AudioRecorderService>();
        const auto baseUrl = ProxyBaseUrl::parse(server_.baseUrl());
        CloudTuning tuning;
        tuning.retryWait = [](double) { return 0ms; };
        cloud_ = std::make_unique<AudioTranscriptionsClient>(*baseUrl, tuning);
        llm_ = std::make_unique<ChatCompletionsClient>(*baseUrl, tuning);

        DictationServices parts;
        parts.appState = appState_.get();
        parts.hotkeyService = hotkey_.get();
        parts.audioRecorder = recorder_.get();
        parts.transcriptionService = cloud_.get();
        parts.llmService = llm_.get();
        parts.localTranscriptionService = &recogniser_;
        // No cues: the virtual microphone hears the speakers, so a beep would not be silence.
        parts.soundFeedback = &cues_;
        parts.overlayController = &overlay_;
        parts.notchController = &notch_;
        parts.modelFileExists = [modelInstalled] { return modelInstalled; };
        // A keyring that takes its time, as a real one does.
        parts.fetchToken = [this](QObject* context, auto done) {
            ++tokenLookups_;
            QTimer::singleShot(keyringDelay, context, [done, token = token_] { done(token); });
        };
        parts.typeText = [this](const QString& text) { typed_.push_back(text); };
        if (countAccessRequests) {
            parts.requestInputAccess = [this] { ++accessRequests_; };
        }
        app_ = std::make_unique<QuilloApplication>(parts, timings_);
        QObject::connect(&app_->session(), &DictationSession::hotkeyUnavailable, &app_->session(),
                         [this](const QString& message) { hotkeyMessages_ << message; });
        app_->start();
        if (!modelInstalled && !appState_->cloudTranscriptionChosen()) {
            app_->session().setupHotkeyIfNeeded(); // as the onboarding's end does
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return app_->session().hotkeySetupDone(); }, 5000));
        bool warm = false;
        recorder_->warmup([&] { warm = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return warm; }, 10'000));
    }

    Kind state() const { return appState_->recordingState().kind(); }

    // Presses the hotkey and holds it alone until the dictation shows itself.
    void press() {
        hotkey_->onKeyDown();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isCapturing(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return overlay_.visible || notch_.visible; }, 5000));
    }

    // Holds the hotkey while espeak-ng speaks into the microphone, then releases it.
    void dictateSpeech() {
        press();
        pulse_->play(speech_);
        QTest::qWait(150);
        hotkey_->onKeyUp();
    }

    bool waitForState(Kind kind, std::chrono::milliseconds limit = 10s) {
        return QTest::qWaitFor([&] { return state() == kind; }, static_cast<int>(limit.count()));
    }

    bool recordingFileExists() const {
        return QFile::exists(AudioRecorderService::recordingFilePath());
    }

    DictationTimings timings_ = fastTimings();
    QTemporaryDir tmp_;
    PrivatePulseServer* pulse_ = nullptr;
    QString speech_;
    std::unique_ptr<QProcess> silence_;
    test::ScriptedHttpServer server_;
    std::unique_ptr<AppState> appState_;
    ScriptedTap* tap_ = nullptr;
    std::unique_ptr<HotkeyService> hotkey_;
    std::unique_ptr<AudioRecorderService> recorder_;
    std::unique_ptr<AudioTranscriptionsClient> cloud_;
    std::unique_ptr<ChatCompletionsClient> llm_;
    ScriptedRecogniser recogniser_;
    SoundFeedbackService cues_{QUrl(), QUrl()};
    CountingIndicator overlay_;
    CountingIndicator notch_;
    std::unique_ptr<QuilloApplication> app_;
    std::vector<QString> typed_;
    QStringList hotkeyMessages_; // every "No hotkey" toast the session asked for
    int accessRequests_ = 0;
    static constexpr auto keyringDelay = 300ms;
    QString token_ = QStringLiteral("test-token");
    int tokenLookups_ = 0;
};

TEST(DictationPipelineTextTest, FinishedTextStartsWithoutBlanksAndEndsInOne) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"hello world", "hello world "},
        {"  hello", "hello "},
        {"\t hello.", "hello. "},
        {"\nnext line", "\nnext line "}, // only a spoken "new line" makes a leading break
        {"ends in a break\n", "ends in a break\n"},
        {"already spaced ", "already spaced "},
        {"   ", ""},
    };
    for (const auto& [raw, finished] : cases) {
        EXPECT_EQ(DictationPipeline::finishText(raw), finished) << raw.toStdString();
    }
}

TEST_F(DictationSessionTest, SpeechIsRecognisedOnTheDeviceAndTyped) {
    launch(true);
    recogniser_.answers = {QStringLiteral(" Quillo types what you say")};
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
    EXPECT_TRUE(overlay_.visible);
    ASSERT_TRUE(waitForState(Kind::Idle));

    ASSERT_EQ(typed_.size(), 1u);
    EXPECT_EQ(typed_[0], QStringLiteral("Quillo types what you say "));
    EXPECT_EQ(appState_->lastTranscript(), typed_[0]);
    // The recorder's own samples, at the capture rate: nothing is read back from a file.
    ASSERT_EQ(recogniser_.received.size(), 1u);
    EXPECT_EQ(recogniser_.received[0].sampleRate, recorder_->captureSampleRate());
    EXPECT_GT(recogniser_.received[0].duration(), 0.3);
    EXPECT_FALSE(overlay_.visible);
    EXPECT_FALSE(recordingFileExists());
    EXPECT_TRUE(server_.requests().empty()) << "with the model installed the cloud is not asked";
}

// The recogniser hears the recording while it is made (to decode a long one's windows ahead),
// sample for sample what it gets at the release; a cancelled dictation is dropped there too.
TEST_F(DictationSessionTest, TheRecogniserIsFedTheRecordingWhileItIsMade) {
    launch(true);
    recogniser_.answers = {QStringLiteral("fed")};
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Idle));
    ASSERT_EQ(recogniser_.received.size(), 1u);
    EXPECT_EQ(recogniser_.earlyBegins, 1);
    const RecordedAudio fed = recogniser_.fed();
    EXPECT_EQ(fed.sampleRate, recogniser_.received[0].sampleRate);
    EXPECT_TRUE(fed.samples == recogniser_.received[0].samples)
        << fed.samples.size() << " samples fed, " << recogniser_.received[0].samples.size()
        << " recorded";
    EXPECT_EQ(recogniser_.earlyCancels, 0);

    press();
    hotkey_->onCancel(); // the hotkey used in a combination
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    EXPECT_EQ(recogniser_.earlyBegins, 2);
    EXPECT_EQ(recogniser_.earlyCancels, 1);
}

// The words so far reach the indicator while recording, and only then; the switch turns it off.
TEST_F(DictationSessionTest, WordsSoFarShowWhileRecordingUnlessSwitchedOff) {
    launch(true);
    recogniser_.answers = {QStringLiteral("the whole text")};
    press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isCapturing(); }, 5000));
    ASSERT_TRUE(recogniser_.preview);
    recogniser_.preview(QStringLiteral("the whole"));
    EXPECT_EQ(appState_->livePreviewText(), QStringLiteral("the whole"));
    pulse_->play(speech_);
    hotkey_->onKeyUp();
    ASSERT_TRUE(waitForState(Kind::Idle));
    EXPECT_EQ(appState_->livePreviewText(), QString());
    recogniser_.preview(QStringLiteral("late words")); // after the release: not shown
    EXPECT_EQ(appState_->livePreviewText(), QString());
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("the whole text ")});

    appState_->setLivePreview(false);
    press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isCapturing(); }, 5000));
    EXPECT_FALSE(recogniser_.preview);
    hotkey_->onCancel();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
}

// Spoken commands are carried out only when the user turned them on; either way the typed text
// is the history's newest entry.
TEST_F(DictationSessionTest, VoiceCommandsAreObeyedOnlyWhenSwitchedOn) {
    launch(true);
    const QString spoken = QStringLiteral(
        "Dear team, comma, new line. The build is green. Scratch that. The build is red.");
    recogniser_.answers = {spoken, spoken, QStringLiteral("Scratch that.")};
    dictateSpeech();
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed_.size() == 1; }, 10'000));
    EXPECT_EQ(typed_[0], spoken + u' ');

    appState_->setVoiceCommands(true);
    ASSERT_TRUE(waitForState(Kind::Idle));
    dictateSpeech();
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed_.size() == 2; }, 10'000));
    EXPECT_EQ(typed_[1], QStringLiteral("Dear team,\nThe build is red. "));
    EXPECT_EQ(appState_->history().entries().front(), typed_[1]);

    // Nothing left to type is no failure and no "nothing heard".
    ASSERT_TRUE(waitForState(Kind::Idle));
    QSignalSpy unheard(&app_->pipeline(), &DictationPipeline::nothingHeard);
    QSignalSpy failed(&app_->pipeline(), &DictationPipeline::dictationFailed);
    dictateSpeech();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recogniser_.received.size() == 3; }, 10'000));
    ASSERT_TRUE(waitForState(Kind::Idle));
    QTest::qWait(100);
    EXPECT_EQ(typed_.size(), 2U);
    EXPECT_EQ(unheard.count() + failed.count(), 0);
    EXPECT_EQ(appState_->history().entries().size(), 2);
}

// The vocabulary reaches on-device recognition before its model loads and again whenever the
// terms, the switch or the strength change.
TEST_F(DictationSessionTest, VocabularyAndBoostSettingsFeedTheRecogniserFromLaunchOn) {
    using enum VocabularyBoostStrength;
    using Boost = ScriptedRecogniser::Boost;
    appState_->addWord(QStringLiteral("Quillo"));
    launch(true);
    ASSERT_EQ(recogniser_.boosts, (std::vector<Boost>{{{"Quillo"}, medium}}));
    EXPECT_EQ(recogniser_.boostsBeforeLoad, 1U);

    appState_->addWord(QStringLiteral("PipeWire"));
    appState_->setVocabularyBoostStrength(strong);
    appState_->setBoostVocabulary(false);
    appState_->removeWord(QStringLiteral("Quillo"));
    appState_->setBoostVocabulary(true);
    EXPECT_EQ(recogniser_.boosts, (std::vector<Boost>{{{"Quillo"}, medium},
                                                      {{"Quillo", "PipeWire"}, medium},
                                                      {{"Quillo", "PipeWire"}, strong},
                                                      {{"Quillo", "PipeWire"}, std::nullopt},
                                                      {{"PipeWire"}, std::nullopt},
                                                      {{"PipeWire"}, strong}}));
}

TEST_F(DictationSessionTest, ShortOrSilentRecordingsTypeNothing) {
    launch(true);
    QSignalSpy unheard(&app_->pipeline(), &DictationPipeline::nothingHeard);
    hotkey_->onKeyDown(); // a tap: ends before anything is shown or heard
    hotkey_->onKeyUp();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    QTest::qWait(static_cast<int>((timings_.keyAloneDelay + 100ms).count()));
    EXPECT_EQ(overlay_.shows, 0);

    press(); // released as soon as it shows: shorter than 0.3 s
    hotkey_->onKeyUp();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));

    press(); // long enough, but only silence reaches the microphone
    QTest::qWait(800);
    hotkey_->onKeyUp();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    QTest::qWait(100);

    EXPECT_TRUE(typed_.empty());
    EXPECT_TRUE(recogniser_.received.empty());
    EXPECT_FALSE(recordingFileExists());
    EXPECT_FALSE(overlay_.visible);
    EXPECT_EQ(unheard.count(), 2) << "each says it heard nothing";
}

TEST_F(DictationSessionTest, LockedRecordingEndsWithTheNextPressAndACombinationCancels) {
    launch(true);
    recogniser_.answers = {QStringLiteral("locked words")};
    press();
    hotkey_->onLockedStart(); // Space while held
    ASSERT_TRUE(QTest::qWaitFor([&] { return appState_->recordingState().locked(); }, 1000));
    pulse_->play(speech_); // the release is swallowed by the hotkey service; still recording
    EXPECT_EQ(state(), Kind::Recording);
    hotkey_->onLockedStop();
    ASSERT_TRUE(waitForState(Kind::Idle));
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("locked words ")});

    press();
    hotkey_->onCancel(); // the hotkey used in a combination
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    QTest::qWait(100);
    EXPECT_EQ(typed_.size(), 1u);
    EXPECT_FALSE(recordingFileExists());
}

TEST_F(DictationSessionTest, PressesWhileTranscribingChangeNothing) {
    launch(true);
    recogniser_.answers = {QStringLiteral("first")};
    recogniser_.delay = 600ms;
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
    // Another press, a combination and a release while the first dictation is transcribed.
    hotkey_->onKeyDown();
    hotkey_->onCancel();
    hotkey_->onKeyUp();
    QTest::qWait(50);
    EXPECT_EQ(state(), Kind::Transcribing);
    ASSERT_TRUE(waitForState(Kind::Idle));
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("first ")});
    EXPECT_EQ(recogniser_.received.size(), 1u) << "the recording is sent once";
}

TEST_F(DictationSessionTest, FailureIsShownThenClearedUnlessANewDictationStarted) {
    launch(true);
    QSignalSpy failures(&app_->pipeline(), &DictationPipeline::dictationFailed);
    recogniser_.answers = {Unexpected{LocalTranscriptionError{"Model not loaded"}},
                           Unexpected{LocalTranscriptionError{"Model not loaded"}}};
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Error));
    EXPECT_EQ(appState_->recordingState().text(), QStringLiteral("Model not loaded"));
    ASSERT_EQ(failures.count(), 1);
    EXPECT_EQ(failures.front().front().toString(), QStringLiteral("Model not loaded"));
    EXPECT_FALSE(recordingFileExists());
    ASSERT_TRUE(waitForState(Kind::Idle, 2s)) << "the error clears by itself";
    EXPECT_FALSE(overlay_.visible);

    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Error));
    press(); // a new dictation while the error shows: the old reset must not end it
    QTest::qWait(600);
    EXPECT_EQ(state(), Kind::Recording);
    hotkey_->onCancel();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    EXPECT_TRUE(typed_.empty());
}

// After the idle time the model leaves memory; the next press records at once while the model
// loads, and its text arrives once the load is done. "Never" keeps the model.
TEST_F(DictationSessionTest, AnIdleModelIsUnloadedAndThePressThatNeedsItLoadsItWhileRecording) {
    timings_.minute = 20ms; // "after 5 minutes" is 100 ms here
    appState_->setUnloadModelAfterMinutes(5);
    recogniser_.loadTime = 500ms;
    launch(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recogniser_.unloads == 1; }, 5000));
    EXPECT_FALSE(recogniser_.isLoaded());
    EXPECT_EQ(recogniser_.loads, 1) << "loaded once at launch, not again while idle";

    recogniser_.answers = {QStringLiteral("after a rest")};
    press();
    EXPECT_TRUE(recogniser_.loading) << "the recording does not wait for the model";
    pulse_->play(speech_);
    hotkey_->onKeyUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed_.size() == 1; }, 10'000));
    EXPECT_EQ(typed_[0], QStringLiteral("after a rest "));
    EXPECT_EQ(recogniser_.loads, 2) << "the transcription waited for the press's load";
    ASSERT_EQ(recogniser_.received.size(), 1u);
    EXPECT_GT(recogniser_.received[0].duration(), 0.3);

    appState_->setUnloadModelAfterMinutes(0);
    QTest::qWait(400);
    EXPECT_TRUE(recogniser_.isLoaded());
    EXPECT_EQ(recogniser_.unloads, 1);
}

TEST_F(DictationSessionTest, AModelThatCannotBeLoadedAgainEndsTheDictationWithWhy) {
    timings_.minute = 20ms;
    appState_->setUnloadModelAfterMinutes(5);
    launch(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recogniser_.unloads == 1; }, 5000));
    const QString why = QStringLiteral("The model set is damaged: encoder weights are cut short.");
    recogniser_.loadFailure = LocalTranscriptionError{why};
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Error));
    EXPECT_EQ(appState_->recordingState().text(), why);
    EXPECT_TRUE(typed_.empty());
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
}

// How long the loud stretch of a recording lasts, in seconds: from its first sample above
// `level` to its last.
double loudSeconds(const RecordedAudio& audio, float level) {
    const auto loud = [level](float sample) { return std::abs(sample) > level; };
    const auto first = std::find_if(audio.samples.begin(), audio.samples.end(), loud);
    if (first == audio.samples.end()) {
        return 0;
    }
    const auto last = std::find_if(audio.samples.rbegin(), audio.samples.rend(), loud);
    return static_cast<double>(std::distance(first, last.base())) / audio.sampleRate;
}

// A tone that starts with the press is in the samples the recogniser gets from its first
// moment, also when the sound server had suspended the idle microphone, as it does after a
// few seconds without a running stream (the recorder keeps its stream corked between
// dictations, so for the server it is idle however long Quillo waits).
TEST_F(DictationSessionTest, SoundFromThePressOnIsRecordedAlsoAfterTheMicrophoneSlept) {
    constexpr double toneSeconds = 0.5;
    const QString tone = tmp_.filePath(QStringLiteral("tone.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                {"-n", "-r", "48000", "-c", "1", tone, "synth",
                                 QString::number(toneSeconds), "sine", "1000", "vol", "0.5"}),
              0);
    launch(true);
    const QString suspender = pulse_->pactl({"load-module", "module-suspend-on-idle", "timeout=1"});
    const auto sourceState = [&] {
        const QString sources = pulse_->pactl({"list", "short", "sources"});
        for (const QString& line : sources.split(u'\n')) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() >= 5 && fields[1] == QStringLiteral("vmic")) {
                return fields[4];
            }
        }
        return QString();
    };
    for (const bool slept : {false, true}) {
        if (slept) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return sourceState() == "SUSPENDED"; }, 10'000))
                << sourceState().toStdString();
        }
        recogniser_.answers = {QStringLiteral("tone")};
        const auto player = pulse_->startPlaying(tone);
        hotkey_->onKeyDown();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isCapturing(); }, 5000));
        ASSERT_TRUE(player->waitForFinished(5000));
        QTest::qWait(300);
        hotkey_->onKeyUp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recogniser_.received.empty(); }, 10'000));
        const RecordedAudio heard = recogniser_.received.back();
        recogniser_.received.clear();
        EXPECT_NEAR(loudSeconds(heard, 0.1f), toneSeconds, 0.015)
            << (slept ? "after the microphone slept" : "with the microphone awake");
        ASSERT_TRUE(waitForState(Kind::Idle));
    }
    pulse_->pactl({"unload-module", suspender.trimmed()});
}

TEST_F(DictationSessionTest, GuardEndsASlowTranscriptionWithAnErrorAndItsLateTextIsNeverTyped) {
    launch(true);
    recogniser_.answers = {QStringLiteral("too late")};
    recogniser_.delay = 2500ms; // beyond the 1.5 s guard of these tests
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
    ASSERT_TRUE(waitForState(Kind::Error, 3s)) << "the user is told the dictation was dropped";
    EXPECT_EQ(appState_->recordingState().text(), QStringLiteral("Transcription timed out"));
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    EXPECT_FALSE(overlay_.visible);
    QTest::qWait(1000); // the result arrives meanwhile
    EXPECT_TRUE(typed_.empty());
    EXPECT_EQ(state(), Kind::Idle);
    // Not typed, but not lost: the menu can paste it.
    EXPECT_EQ(appState_->lastTranscript(), QStringLiteral("too late "));
}

TEST_F(DictationSessionTest, OnDeviceGuardGrowsWithTheRecordingsLength) {
    timings_.onDeviceGuardPerRecordedSecond = 3000ms; // 1.5 s + 3 s per second recorded
    launch(true);
    recogniser_.answers = {QStringLiteral("slow but whole")};
    recogniser_.delay = 2500ms; // past the fixed 1.5 s, well inside the grown guard
    press();
    pulse_->play(speech_);
    QTest::qWait(600);
    hotkey_->onKeyUp();
    ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
    ASSERT_TRUE(waitForState(Kind::Idle, 5s));
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("slow but whole ")});
}

TEST_F(DictationSessionTest, FormattingResultOrTheRawTextOnFailureIsTyped) {
    struct Case {
        const char* name;
        std::vector<test::ScriptedAnswer> answers;
        QString typed;
    };
    const auto chat = [](const std::string& content) {
        return test::ScriptedAnswer(200,
                                    R"({"choices":[{"message":{"role":"assistant","content":")" +
                                        content + R"("}}]})");
    };
    std::vector<Case> cases;
    cases.push_back({"formatted", {chat("Hello, world.")}, QStringLiteral("Hello, world. ")});
    cases.push_back({"server error", {{500, "{}"}, {500, "{}"}}, QStringLiteral("hello world ")});
    cases.push_back({"blank answer", {chat("  ")}, QStringLiteral("hello world ")});

    launch(true);
    appState_->setEnableFormatting(true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        typed_.clear();
        server_.script(c.answers);
        recogniser_.answers = {QStringLiteral("hello world")};
        dictateSpeech();
        ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !typed_.empty(); }, 10'000));
        EXPECT_EQ(typed_, std::vector<QString>{c.typed});
        EXPECT_EQ(state(), Kind::Idle);
    }
}

TEST_F(DictationSessionTest, GuardTypesTheRawTextOnceWhenFormattingHangs) {
    launch(true);
    appState_->setEnableFormatting(true);
    server_.script({test::ScriptedAnswer::silence()});
    recogniser_.answers = {QStringLiteral("raw words")};
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Processing));
    ASSERT_TRUE(waitForState(Kind::Idle, 3s));
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("raw words ")});
    QTest::qWait(300);
    EXPECT_EQ(typed_.size(), 1u);
}

TEST_F(DictationSessionTest, WithoutATokenFormattingCostsNoLookupAndNoRequest) {
    token_.clear();
    launch(true);
    appState_->setEnableFormatting(true);
    server_.script({test::ScriptedAnswer::silence()}); // a proxy that would hold the dictation
    for (const auto* words : {"first words", "second words"}) {
        recogniser_.answers = {QString::fromLatin1(words)};
        typed_.clear();
        dictateSpeech();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !typed_.empty(); }, 10'000));
        EXPECT_EQ(typed_, std::vector<QString>{QString::fromLatin1(words) + u' '});
    }
    EXPECT_EQ(tokenLookups_, 1) << "the keyring is asked once, at start, not per dictation";
    EXPECT_TRUE(server_.requests().empty()) << "no cleanup is asked for without a token";
}

TEST_F(DictationSessionTest, WithoutTheModelOrACloudChoiceTheErrorOffersTheDownload) {
    token_.clear();
    launch(false);
    QSignalSpy failures(&app_->pipeline(), &DictationPipeline::dictationFailed);
    QSignalSpy onboarding(&NotificationCenter::shared(),
                          &NotificationCenter::openSettingsForOnboarding);
    dictateSpeech();
    ASSERT_TRUE(waitForState(Kind::Error));
    EXPECT_FALSE(overlay_.visible) << "the indicator does not linger beside the error";
    ASSERT_EQ(failures.count(), 1);
    const QString error = failures.front().front().toString();
    EXPECT_TRUE(error.contains(QStringLiteral("speech model is not installed")))
        << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("QUILLO_API_TOKEN"))) << error.toStdString();
    EXPECT_EQ(onboarding.count(), 1) << "the download is offered";
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(typed_.empty());
}

TEST_F(DictationSessionTest, WithoutTheModelTheCloudHearsTheRecordingWithTheVocabulary) {
    appState_->setCloudTranscriptionChosen(true);
    launch(false);
    appState_->addWord(QStringLiteral("Quillo"));
    appState_->addWord(QStringLiteral("NeMo"));
    server_.script(
        {test::ScriptedAnswer(200, R"({"text":"cloud words","segments":[]})"),
         // no speech: every segment is dropped, then the retries find nothing either
         test::ScriptedAnswer(
             200, R"({"text":"x","segments":[{"no_speech_prob":0.9,"avg_logprob":-0.1}]})")});
    dictateSpeech();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !typed_.empty(); }, 10'000));
    EXPECT_EQ(typed_, std::vector<QString>{QStringLiteral("cloud words ")});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
    EXPECT_NE(requests[0].body.find("Quillo, NeMo"), std::string::npos) << "the vocabulary prompt";
    EXPECT_TRUE(recogniser_.received.empty());

    dictateSpeech(); // the cloud hears nothing: back to idle without a message
    ASSERT_TRUE(waitForState(Kind::Transcribing, 2s));
    ASSERT_TRUE(waitForState(Kind::Idle, 10s));
    EXPECT_EQ(typed_.size(), 1u);
}

TEST_F(DictationSessionTest, HotkeyIsSetUpOnceAndRetriedUntilTheTapStarts) {
    launch(false, 3); // the first start and two retries are refused
    EXPECT_EQ(accessRequests_, 1) << "the access request is raised once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return tap_->isRunning(); }, 3000));
    EXPECT_EQ(tap_->starts, 4);
    app_->session().setupHotkeyIfNeeded(); // "onboardingComplete" arriving a second time
    QTest::qWait(300);
    EXPECT_EQ(tap_->starts, 4);
}

TEST_F(DictationSessionTest, WithoutKeyboardAccessTheAdviceIsPublishedUntilTheTapStarts) {
    launch(false, 2, false);
    const QString advice = appState_->hotkeyAccessAdvice();
    EXPECT_TRUE(advice.contains("sudo usermod -aG input $USER")) << advice.toStdString();
    EXPECT_TRUE(advice.contains("quillo --toggle")) << advice.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tap_->isRunning(); }, 3000));
    EXPECT_TRUE(appState_->hotkeyAccessAdvice().isEmpty());
    // Told once as a toast as well, not at every retry.
    EXPECT_EQ(hotkeyMessages_, QStringList{"No hotkey: Quillo cannot read the keyboard. Quillo's "
                                           "menu and Settings say how to get one."});
}

TEST_F(DictationSessionTest, AHotkeyGivenUpLaterIsExplainedNotRetried) {
    launch(false, 0, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tap_->isRunning(); }, 3000));
    QStringList messages;
    QObject::connect(&app_->session(), &DictationSession::hotkeyUnavailable, &app_->session(),
                     [&](const QString& message) { messages << message; });
    tap_->giveUp(QStringLiteral("the shortcut was declined in the desktop's dialog"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 3000));
    EXPECT_EQ(messages[0], "No hotkey: the shortcut was declined in the desktop's dialog. "
                           "Quillo's menu and Settings say how to get one.");
    const QString advice = appState_->hotkeyAccessAdvice();
    EXPECT_TRUE(advice.contains("sudo usermod -aG input $USER")) << advice.toStdString();
    EXPECT_TRUE(advice.contains("quillo --toggle")) << advice.toStdString();
    QTest::qWait(300);
    EXPECT_EQ(tap_->starts, 1) << "asking again would bring the same dialog back";
    EXPECT_EQ(messages.size(), 1);
}

// Through the X server: XTest presses the keys and the X11 tap sees them, as on a desktop.
TEST_F(DictationSessionTest, ShortcutsWithTheHotkeyEndSilentlyWhileAHeldKeyShowsAfterAMoment) {
    // A wide moment, so that a loaded machine cannot push the shortcut's second key past it.
    timings_.keyAloneDelay = 700ms;
    launch(true, 0, true, std::make_unique<X11KeyEventTap>(testing::desktopDisplay()));
    testing::SyntheticKeyboard keyboard;
    bool metered = false; // the recorder meters only while it captures
    QObject::connect(recorder_.get(), &AudioRecorderService::meteringChanged, recorder_.get(),
                     [&] { metered = true; });

    for (const char* second : {"Tab", "F4", "a", "Shift_L"}) {
        metered = false;
        keyboard.press("Control_R");
        testing::settle(250ms);
        keyboard.press(second);
        keyboard.release(second);
        testing::settle(20ms);
        EXPECT_TRUE(metered) << "Ctrl+" << second << ": the capture starts with the press";
        keyboard.release("Control_R");
        testing::settle(20ms);
        ASSERT_TRUE(waitForState(Kind::Idle, 2s)) << "Ctrl+" << second;
        QTest::qWait(static_cast<int>(timings_.keyAloneDelay.count()));
        EXPECT_EQ(overlay_.shows, 0) << "Ctrl+" << second << " showed the indicator";
        EXPECT_FALSE(recorder_->isCapturing()) << "Ctrl+" << second;
    }

    // Held alone, the dictation shows itself once the moment has passed.
    QElapsedTimer held;
    held.start();
    keyboard.press("Control_R");
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay_.visible; }, 5000));
    EXPECT_GE(held.elapsed(), timings_.keyAloneDelay.count());
    EXPECT_TRUE(metered);
    keyboard.release("Control_R");
    testing::settle();
    ASSERT_TRUE(waitForState(Kind::Idle)) << "silence: nothing to type";
    EXPECT_EQ(overlay_.shows, 1);
    EXPECT_TRUE(typed_.empty());
}

TEST_F(DictationSessionTest, ACloudChoiceFromAnEarlierRunSetsTheHotkeyUpWithoutAsking) {
    appState_->setCloudTranscriptionChosen(true);
    QSignalSpy onboarding(&NotificationCenter::shared(),
                          &NotificationCenter::openSettingsForOnboarding);
    launch(false); // waits for the hotkey: no onboarding has to end first
    EXPECT_TRUE(tap_->isRunning());
    QTest::qWait(fastTimings().onboardingDelay.count() + 100);
    EXPECT_EQ(onboarding.count(), 0);
}

TEST_F(DictationSessionTest, NotchModeUsesTheBandAtTheTopEdge) {
    launch(true);
    appState_->setUseNotchMode(true);
    press();
    EXPECT_TRUE(notch_.visible);
    EXPECT_FALSE(overlay_.visible);
    appState_->setUseNotchMode(false); // switched mid-dictation: the capsule takes over at once
    EXPECT_FALSE(notch_.visible);
    EXPECT_TRUE(overlay_.visible);
    appState_->setUseNotchMode(true);
    EXPECT_TRUE(notch_.visible);
    EXPECT_FALSE(overlay_.visible);
    hotkey_->onCancel();
    ASSERT_TRUE(waitForState(Kind::Idle, 2s));
    EXPECT_FALSE(notch_.visible);
    EXPECT_FALSE(overlay_.visible);
    appState_->setUseNotchMode(false); // nothing is up: switching shows nothing
    EXPECT_FALSE(overlay_.visible);
}

} // namespace
} // namespace quillo::app
