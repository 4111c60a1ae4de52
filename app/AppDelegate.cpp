/*
 * Runs the dictation cycle from launch to typed text. At launch it fills in any collaborator left
 * unset, starts loading the on-device model or opens onboarding, and after a delay wires the
 * hotkey callbacks. A press records at once but stays silent until the key-alone timer confirms
 * it. A release stops the recording, picks on-device or cloud recognition, optionally formats the
 * text through the LLM client, and types the result. Each dictation gets a number in dictation_,
 * and every asynchronous answer is checked with isCurrent, so a stale answer is dropped.
 * AppState's recording state gates each step, and a state-timeout guard ends a dictation that
 * stays stuck.
 */
#include "app/AppDelegate.hpp"

#include "app/Models/AppState.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/RecordingIndicator.hpp"
#include "app/Services/ApiTokenSource.hpp"
#include "app/Services/AudioRecorderService.hpp"
#include "app/Services/GroqLLMService.hpp"
#include "app/Services/GroqTranscriptionService.hpp"
#include "app/Services/HotkeyService.hpp"
#include "app/Services/LocalTranscriber.hpp"
#include "app/Services/MediaControlService.hpp"
#include "app/Services/ModelPaths.hpp"
#include "app/Services/ParakeetTranscriptionService.hpp"
#include "app/Services/ProxySettings.hpp"
#include "app/Services/SoundFeedbackService.hpp"
#include "app/Services/TextInjectionService.hpp"

#include <QFile>
#include <QSettings>
#include <QtDebug>

#include <utility>

namespace quillo::app {

namespace {

// A recording whose peak level is below this counts as silent, and so does one with fewer than two
// samples; a silent recording ends unheard instead of being transcribed.
constexpr float silencePeakLevel = 0.03f;
// A recording must be strictly longer than this: one of exactly 0.3 s, or one of 0.25 s, ends
// unheard even if it holds sound.
constexpr double shortestUsableRecording = 0.3; // seconds
const QString micAccessDenied = QStringLiteral("Mic access denied");

QString noRecordingDescription() {
    return QStringLiteral("No recording was made.");
}

QString timedOutDescription() {
    return QStringLiteral("Transcription timed out");
}

QString fileTooLargeDescription() {
    return QStringLiteral("The recording is too large to transcribe (more than 25 MB).");
}

// True for empty text and for text made only of white space, such as " \n".
bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

} // namespace

// With empty collaborators every service comes from createMissingServices at launch, and the
// default timings are used.
AppDelegate::AppDelegate(QObject* parent)
    : AppDelegate(Collaborators{}, DictationTimings{}, parent) {}

// The recording-update and permission-retry timers repeat, while the state-timeout and key-alone
// timers are single-shot. The key-alone timer uses Qt::PreciseTimer because a coarse timer may
// fire a few percent late, and its delay alone decides whether a press counts as a dictation.
AppDelegate::AppDelegate(Collaborators collaborators, DictationTimings timings, QObject* parent)
    : QObject(parent), services_(std::move(collaborators)), timings_(timings) {
    recordingUpdateTimer_.setInterval(timings_.recordingUpdate);
    permissionRetryTimer_.setInterval(timings_.permissionRetry);
    stateTimeoutTimer_.setSingleShot(true);
    stateTimeoutTimer_.setInterval(timings_.stateTimeout);
    keyAloneTimer_.setSingleShot(true);
    keyAloneTimer_.setTimerType(Qt::PreciseTimer);
    keyAloneTimer_.setInterval(timings_.keyAloneDelay);
    connect(&keyAloneTimer_, &QTimer::timeout, this, &AppDelegate::confirmStart);
}

// The hotkey-changed callback is stored in AppState, which this object does not own, so it is
// cleared here. The capturing-hotkey connection is also dropped explicitly.
AppDelegate::~AppDelegate() {
    if (services_.appState != nullptr) {
        services_.appState->onHotkeyChanged = nullptr;
    }
    QObject::disconnect(capturingHotkeySubscription_);
}

// Leading white space is removed and a single space is added only when the text does not already
// end in white space. For example, "  hello" becomes "hello ", "hi\n" is returned unchanged, and
// white space alone becomes an empty string with nothing appended.
QString AppDelegate::finishText(const QString& text) {
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) {
        ++start;
    }
    QString finished = text.mid(start);
    if (!finished.isEmpty() && !finished.back().isSpace()) {
        finished.append(QLatin1Char(' '));
    }
    return finished;
}

// The step is posted to this object's event queue, so it runs after the current handler returns.
// If this object is destroyed first, Qt drops the queued call.
void AppDelegate::later(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// Only slots that are still null or empty are filled, so anything injected through Collaborators
// is kept. The hotkey service and the recorder are created with this object as parent, so they are
// destroyed with it.
void AppDelegate::createMissingServices() {
    auto& s = services_;
    if (s.mediaControl == nullptr) {
        s.mediaControl = &MediaControlService::shared(); // starts polling the players
    }
    if (s.appState == nullptr) {
        s.appState = &AppState::shared();
    }
    if (s.soundFeedback == nullptr) {
        s.soundFeedback = &SoundFeedbackService::shared();
    }
    if (s.localTranscriptionService == nullptr) {
        s.localTranscriptionService = &ParakeetTranscriptionService::shared();
    }
    if (s.hotkeyService == nullptr) {
        s.hotkeyService = new HotkeyService(this);
    }
    if (s.audioRecorder == nullptr) {
        s.audioRecorder = new AudioRecorderService(this);
    }
    // A proxy address the user mistyped leaves the cloud clients out; a dictation that needs
    // them then reports why instead of sending anywhere else.
    QSettings settings;
    // When the proxy settings do not load, both cloud clients stay null. transcribeInCloud then
    // reports the load error instead of uploading.
    if (auto baseUrl = ProxySettings::load(settings)) {
        if (s.transcriptionService == nullptr) {
            s.transcriptionService = new GroqTranscriptionService(*baseUrl, {}, this);
        }
        if (s.llmService == nullptr) {
            s.llmService = new GroqLLMService(*baseUrl, {}, this);
        }
    }
    if (!s.modelFileExists) {
        // The default checks the path on every call. Because stopRecordingAndTranscribe calls it
        // for each dictation, a model installed after launch is used from the next dictation on.
        s.modelFileExists = [] { return QFile::exists(ModelPaths::parakeetV3()); };
    }
    if (!s.fetchToken) {
        // Converts the token source's error into its description, so callers only ever see
        // Expected<QString, QString>.
        s.fetchToken = [](QObject* context, std::function<void(Collaborators::TokenResult)> done) {
            ApiTokenSource::fetch(context, [done = std::move(done)](auto token) {
                if (token) {
                    done(*token);
                } else {
                    done(Unexpected{token.error().description()});
                }
            });
        };
    }
    if (!s.typeText) {
        s.typeText = [](const QString& text) { TextInjectionService::typeText(text); };
    }
    if (!s.requestInputAccess) {
        // Nothing to ask for on Linux: tell the user how to give access (or bind --toggle).
        s.requestInputAccess = [appState = s.appState] {
            const QString advice = DesktopSession::current().hotkeyAdvice();
            qWarning().noquote() << "Quillo cannot read the keyboard." << advice;
            appState->setHotkeyAccessAdvice(advice);
        };
    }
}

void AppDelegate::applicationDidFinishLaunching() {
    createMissingServices();
    // Must follow createMissingServices, because appState may still be null before it runs.
    connect(services_.appState, &AppState::useNotchModeChanged, this,
            &AppDelegate::switchIndicator);
    if (services_.localTranscriptionService != nullptr) {
        // Before the load, so the engine starts with the vocabulary.
        vocabularyFeed_ = std::make_unique<VocabularyBoostFeed>(
            *services_.appState, *services_.localTranscriptionService);
    }
    // Queried once here, only to decide between starting up normally and opening onboarding.
    const bool modelInstalled = services_.modelFileExists();
    // Without the model, a user who chose cloud transcription once is not asked again.
    if (modelInstalled || services_.appState->cloudTranscriptionChosen()) {
        if (modelInstalled && services_.localTranscriptionService != nullptr) {
            // A failure here shows up when the first dictation is transcribed.
            services_.localTranscriptionService->loadModel([](auto) {});
        }
        // Timers bound to this object never fire after it is gone.
        QTimer::singleShot(timings_.hotkeySetupDelay, this, [this] {
            setupHotkeyIfNeeded();
            services_.soundFeedback->warmup();
            QTimer::singleShot(timings_.recorderRewarmDelay, this,
                               [this] { services_.audioRecorder->warmup(); });
        });
    } else {
        // On this path the hotkey is not set up; that happens only through a later call to
        // setupHotkeyIfNeeded.
        QTimer::singleShot(timings_.onboardingDelay, this,
                           [] { emit NotificationCenter::shared().openSettingsForOnboarding(); });
    }
}

void AppDelegate::setupHotkeyIfNeeded() {
    // Makes setup run at most once, however many times this is called.
    if (hotkeySetupDone_) {
        return;
    }
    hotkeySetupDone_ = true;
    setupHotkey();
    services_.soundFeedback->warmup();
    services_.audioRecorder->warmup(); // the first warm-up finds out whether we may record
}

void AppDelegate::setupHotkey() {
    auto* appState = services_.appState;
    auto* hotkey = services_.hotkeyService;
    hotkey->hotkeyConfig = appState->hotkeyConfig();
    QPointer<AppDelegate> self(this);
    // On a hotkey change the service is stopped at once and restarted on a later event with the
    // new config. The restart is queued on d, so it is dropped if d is destroyed in the meantime.
    appState->onHotkeyChanged = [self] {
        AppDelegate* d = self.data();
        if (d == nullptr) {
            return;
        }
        d->services_.hotkeyService->stop();
        d->later([d] { // queued on d itself: dropped if d is gone
            d->services_.hotkeyService->hotkeyConfig = d->services_.appState->hotkeyConfig();
            d->services_.hotkeyService->start();
        });
    };
    // The hotkey service's disabled flag follows AppState's capturing flag, both now and on every
    // change.
    hotkey->isDisabled = appState->isCapturingHotkey();
    capturingHotkeySubscription_ =
        connect(appState, &AppState::isCapturingHotkeyChanged, this, [this] {
            services_.hotkeyService->isDisabled = services_.appState->isCapturingHotkey();
        });

    // A press starts an unlocked dictation on a later event, not inside the hotkey service's
    // callback.
    hotkey->onKeyDown = [self] {
        if (AppDelegate* d = self.data()) {
            d->later([d] { d->startRecording(false); });
        }
    };
    hotkey->onKeyUp = [self] {
        if (AppDelegate* d = self.data()) {
            // Queued behind the press's start, so it sees that dictation's state.
            d->later([d] {
                // Still pending means the key-alone timer has not fired yet, so the press was too
                // short to count and the dictation is cancelled without a stop sound.
                if (d->startFeedback_ == StartFeedback::pending) {
                    d->cancelRecording(); // a tap too short to be meant: ends without a sound
                } else {
                    d->stopRecordingAndTranscribe();
                }
            });
        }
    };
    hotkey->onCombination = [self] {
        if (AppDelegate* d = self.data()) {
            d->later([d] {
                // A combination cancels only a dictation whose feedback is still pending. Once
                // feedback has been given, the dictation continues.
                if (d->startFeedback_ == StartFeedback::pending) {
                    d->cancelRecording(); // a shortcut, not a dictation: nothing was shown
                }
            });
        }
    };
    // onCancel and onLockedStop call straight in. cancelRecording and stopRecordingAndTranscribe
    // stop their timers at once and queue the rest of their work themselves.
    hotkey->onCancel = [self] {
        if (AppDelegate* d = self.data()) {
            d->cancelRecording();
        }
    };
    hotkey->onLockedStart = [self] {
        if (AppDelegate* d = self.data()) {
            // Queued so that it runs after the press's queued start has put the state into
            // recording.
            d->later([d] { d->transitionToLockedMode(); });
        }
    };
    hotkey->onLockedStop = [self] {
        if (AppDelegate* d = self.data()) {
            d->stopRecordingAndTranscribe();
        }
    };
    hotkey->onUnavailable = [self](const QString& why) {
        if (AppDelegate* d = self.data()) {
            d->reportHotkeyUnavailable(why);
        }
    };
    startHotkeyOrRetry();
}

// Sets the access advice in AppState and emits a short message for a toast.
void AppDelegate::reportHotkeyUnavailable(const QString& why) {
    // No retry: asking the desktop again would put the same dialog up again. The user is told
    // how to get a hotkey instead: the advice (with its command) is too long for a toast, so
    // the toast points to where it stays.
    services_.appState->setHotkeyAccessAdvice(DesktopSession::current().hotkeyAdvice());
    emit hotkeyUnavailable(
        QStringLiteral("No hotkey: %1. Quillo's menu and Settings say how to get one.").arg(why));
}

// start() returns false while there is no access to keyboard events. In that case access is
// requested once and the timer retries until start succeeds.
void AppDelegate::startHotkeyOrRetry() {
    if (services_.hotkeyService->start()) {
        return;
    }
    // No access to the keyboard yet: ask once, then keep trying until the user grants it.
    if (services_.requestInputAccess) {
        services_.requestInputAccess();
    }
    // Removes any earlier handler, so a second call does not stack two retry handlers on the
    // timer.
    permissionRetryTimer_.disconnect(this);
    connect(&permissionRetryTimer_, &QTimer::timeout, this, [this] {
        if (services_.hotkeyService->start()) {
            permissionRetryTimer_.stop();
            // Clears the advice once the hotkey works, so the hint no longer shows.
            services_.appState->setHotkeyAccessAdvice({});
        }
    });
    permissionRetryTimer_.start();
}

// From idle or error this starts a locked dictation, and while recording it stops one. During
// transcribing or processing it does nothing.
void AppDelegate::toggleLockedDictation() {
    const auto state = services_.appState->recordingState();
    if (state.isIdle() || state.isError()) {
        later([this] { startRecording(true); });
    } else if (state.isRecording()) {
        stopRecordingAndTranscribe();
    }
}

void AppDelegate::startRecording(bool locked) {
    auto* appState = services_.appState;
    const auto state = appState->recordingState();
    // A press during transcribing or processing is ignored. This is why the queued release
    // handlers check isRecording before acting.
    if (!state.isIdle() && !state.isError()) {
        return;
    }
    // Bumping the number makes every answer still on its way for an earlier dictation fail
    // isCurrent.
    const std::uint64_t dictation = ++dictation_;
    dictationOpen_ = true;
    isLockedRecording_ = locked;
    appState->setRecordingState(RecordingState::recording(0, locked));
    captureBegun_ = false;
    // A locked dictation gives its feedback as soon as the capture begins. An unlocked one waits
    // until confirmStart, triggered by the key-alone timer.
    startFeedback_ = locked ? StartFeedback::due : StartFeedback::pending;
    if (!locked) {
        keyAloneTimer_.start();
    }

    QPointer<AppDelegate> self(this);
    // The recorder may answer after the key was released or a newer dictation began, so both the
    // dictation number and the recording state are checked again before capturing.
    services_.audioRecorder->prepareRecording([self, dictation](auto prepared) {
        AppDelegate* d = self.data();
        if (d == nullptr || !d->isCurrent(dictation) ||
            !d->services_.appState->recordingState().isRecording()) {
            return; // released or cancelled while the recorder was getting ready
        }
        if (!prepared) {
            d->failDictation(micAccessDenied);
            return;
        }
        d->beginCapture();
    });
}

void AppDelegate::beginCapture() {
    if (startFeedback_ == StartFeedback::due) {
        // Only a locked start, or a start confirmed before the recorder was ready, reaches this
        // with the feedback due.
        giveStartFeedback(); // before the capture, so the media are paused when it starts
    }
    services_.audioRecorder->beginCapture();
    captureBegun_ = true;

    // Each capture gets a fresh flag, which the update handler shares. transitionToLockedMode sets
    // it, so the periodic update then reports the recording as locked.
    isLockedRef_ = std::make_shared<bool>(isLockedRecording_);
    // Removes the previous capture's handler before connecting the new one, so only one updates
    // the state.
    recordingUpdateTimer_.disconnect(this);
    connect(&recordingUpdateTimer_, &QTimer::timeout, this, [this, ref = isLockedRef_] {
        services_.appState->setRecordingState(
            RecordingState::recording(services_.audioRecorder->recordingDuration(), *ref));
        services_.appState->setAudioLevel(services_.audioRecorder->audioLevel());
    });
    recordingUpdateTimer_.start();
}

// Called by the key-alone timer and by transitionToLockedMode. It does nothing unless feedback is
// still pending and a recording is running. When the capture has not begun yet, marking the
// feedback as due lets beginCapture give it.
void AppDelegate::confirmStart() {
    keyAloneTimer_.stop();
    if (startFeedback_ != StartFeedback::pending ||
        !services_.appState->recordingState().isRecording()) {
        return;
    }
    startFeedback_ = StartFeedback::due;
    if (captureBegun_) {
        giveStartFeedback();
    } // else the capture, once the recorder is ready, gives it
}

void AppDelegate::giveStartFeedback() {
    // Marked as given first, so neither confirmStart nor beginCapture gives the feedback a second
    // time.
    startFeedback_ = StartFeedback::given;
    showIndicator();
    if (services_.appState->muteSystemAudio()) {
        services_.mediaControl->pauseForRecording();
    }
    SoundFeedbackService::play(services_.soundFeedback->startSound());
}

void AppDelegate::transitionToLockedMode() {
    if (!services_.appState->recordingState().isRecording()) {
        return;
    }
    // A pending start gets its indicator and sound now instead of waiting for the timer, and the
    // timer is stopped.
    confirmStart(); // Space right after the press: hands-free is plainly meant
    isLockedRecording_ = true;
    if (isLockedRef_) {
        *isLockedRef_ = true;
    }
    // The state changes to locked at once rather than on the next update tick.
    services_.appState->setRecordingState(
        RecordingState::recording(services_.audioRecorder->recordingDuration(), true));
}

// Timers stop immediately, while the teardown is queued. For a tap, the release handler runs after
// the queued start, and the check below runs after that, so the teardown always sees the start's
// state.
void AppDelegate::cancelRecording() {
    recordingUpdateTimer_.stop();
    keyAloneTimer_.stop();
    isLockedRecording_ = false;
    later([this] {
        // Only a recording can be cancelled: a combination pressed while an earlier dictation
        // is being transcribed must not throw that dictation away.
        if (!services_.appState->recordingState().isRecording()) {
            return;
        }
        if (services_.appState->muteSystemAudio()) {
            services_.mediaControl->resumeAfterRecording();
        }
        // The recorder is stopped and its temporary file deleted, so nothing of a cancelled
        // dictation remains.
        services_.audioRecorder->stopRecording();
        services_.audioRecorder->cleanupTempFile();
        hideIndicator();
        dictationOpen_ = false;
        services_.appState->setRecordingState(RecordingState::idle());
    });
}

void AppDelegate::stopRecordingAndTranscribe() {
    recordingUpdateTimer_.stop();
    keyAloneTimer_.stop();
    isLockedRecording_ = false;
    later([this] {
        // A release that ends no recording (the press was ignored while an earlier dictation
        // was still being transcribed) must not send that dictation's file a second time.
        if (!services_.appState->recordingState().isRecording()) {
            return;
        }
        auto* recorder = services_.audioRecorder;
        // Duration and levels are read before stopRecording, while the recorder still holds this
        // recording.
        const double duration = recorder->recordingDuration();
        const bool silent =
            recorder->sampleCount() < 2 || recorder->peakAudioLevel() < silencePeakLevel;
        recorder->stopRecording();
        // For example, 1.2 s with a peak of 0.1 is usable, while 0.25 s or any silent take is not.
        const bool usable = duration > shortestUsableRecording && !silent;
        const bool onDevice = usable && services_.modelFileExists();
        if (usable) {
            services_.appState->setRecordingState(RecordingState::transcribing());
            // The guard is armed only for a usable recording. An on-device guard grows with the
            // recording's length; a cloud guard uses the fixed timeout.
            startStateTimeout(onDevice ? onDeviceGuard(duration) : timings_.stateTimeout);
        }
        if (services_.appState->muteSystemAudio()) {
            services_.mediaControl->resumeAfterRecording();
        }
        // The stop sound plays for unusable recordings too, before they end unheard.
        SoundFeedbackService::play(services_.soundFeedback->stopSound());
        if (!usable) {
            endDictationUnheard();
            return;
        }
        // The choice follows the model folder, not whether the model is loaded yet.
        if (onDevice) {
            // dictation_ is still current at this point, because the state was recording and the
            // number was set by startRecording.
            transcribeOnDevice(dictation_, recorder->takeRecordedAudio());
            return;
        }
        auto upload = readRecordingForUpload(*recorder);
        if (!upload) {
            failDictation(upload.error());
            return;
        }
        transcribeInCloud(dictation_, std::move(*upload));
    });
}

// A missing URL or a missing file reports that no recording was made. A file that exists but
// cannot be opened reports Qt's error string instead.
Expected<QByteArray, QString> AppDelegate::readRecordingForUpload(AudioRecorderService& recorder) {
    const QUrl url = recorder.recordingURL();
    if (url.isEmpty()) {
        return Unexpected{noRecordingDescription()};
    }
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return Unexpected{
            file.exists()
                ? QStringLiteral("The recording could not be read: %1").arg(file.errorString())
                : noRecordingDescription()};
    }
    // The cloud takes at most 25 MiB per upload; on the device any length goes.
    if (file.size() > AudioRecorderService::maxFileSize) {
        return Unexpected{fileTooLargeDescription()};
    }
    QByteArray audio = file.readAll();
    if (audio.size() > AudioRecorderService::maxFileSize) {
        return Unexpected{fileTooLargeDescription()};
    }
    return audio;
}

// For example, with a stateTimeout of 10000 ms and 2000 ms per recorded second, a 12.5 s recording
// gets 10000 + 25000 = 35000 ms. Fractions of a millisecond are truncated by the cast.
std::chrono::milliseconds AppDelegate::onDeviceGuard(double recordingSeconds) const {
    // Recognition on the device takes longer the longer the recording is (a slow CPU may need a
    // multiple of its length), so the guard grows with it instead of cutting off a long
    // dictation at a fixed time.
    const auto perSecond = static_cast<double>(timings_.onDeviceGuardPerRecordedSecond.count());
    return timings_.stateTimeout +
           std::chrono::milliseconds(static_cast<std::int64_t>(perSecond * recordingSeconds));
}

// The callback does not check the dictation number itself; onTranscribed drops answers that are no
// longer current.
void AppDelegate::transcribeOnDevice(std::uint64_t dictation, RecordedAudio audio) {
    if (audio.samples.empty()) {
        onTranscribed(dictation, Unexpected{noRecordingDescription()}, false);
        return;
    }
    if (services_.localTranscriptionService == nullptr) {
        onTranscribed(dictation,
                      Unexpected{QStringLiteral("On-device recognition is not available.")}, false);
        return;
    }
    QPointer<AppDelegate> self(this);
    services_.localTranscriptionService->transcribe(
        std::move(audio), [self, dictation](LocalTranscriber::Result result) {
            AppDelegate* d = self.data();
            if (d == nullptr) {
                return;
            }
            if (result) {
                d->onTranscribed(dictation, std::move(result).value(), false);
            } else {
                d->onTranscribed(dictation, Unexpected{result.error().description()}, false);
            }
        });
}

void AppDelegate::transcribeInCloud(std::uint64_t dictation, QByteArray audio) {
    QPointer<AppDelegate> self(this);
    // The proxy settings are loaded again so the message says why they fail to load; if they load,
    // a generic message is reported instead.
    if (services_.transcriptionService == nullptr) {
        QSettings settings;
        auto baseUrl = ProxySettings::load(settings);
        onTranscribed(dictation,
                      Unexpected{baseUrl ? QStringLiteral("Cloud transcription is not available.")
                                         : baseUrl.error().description()},
                      false);
        return;
    }
    // A token is fetched for each upload. If the dictation stopped being current meanwhile, for
    // example because the guard ended it, nothing is uploaded.
    services_.fetchToken(this, [self, dictation, audio = std::move(audio)](
                                   Collaborators::TokenResult token) mutable {
        AppDelegate* d = self.data();
        if (d == nullptr || !d->isCurrent(dictation)) {
            return;
        }
        if (!token) {
            d->onTranscribed(dictation, Unexpected{token.error()}, false);
            return;
        }
        d->services_.transcriptionService->transcribe(
            std::move(audio), *token, d->services_.appState->buildPrompt(),
            [self, dictation](GroqTranscriptionService::Result result) {
                AppDelegate* owner = self.data();
                if (owner == nullptr) {
                    return;
                }
                if (result) {
                    owner->onTranscribed(dictation, std::move(result).value(), false);
                    return;
                }
                // An empty answer from the service ends the dictation as nothing heard rather than
                // as a failure.
                const bool heardNothing = result.error().kind == CloudErrorKind::emptyResponse;
                owner->onTranscribed(dictation, Unexpected{result.error().description()},
                                     heardNothing);
            });
    });
}

// Every transcription result, from the device or the cloud, comes through here. It ends the
// dictation as unheard or failed, passes the text to formatting, or delivers it.
void AppDelegate::onTranscribed(std::uint64_t dictation, Expected<QString, QString> result,
                                bool heardNothing) {
    if (!isCurrent(dictation)) {
        // The guard already ended this dictation. Its text is not typed, but it is not lost
        // either: "Paste Last Transcript" offers it, unless a newer dictation has begun.
        if (dictation == lateDictation_ && dictation == dictation_ && result && !isBlank(*result)) {
            services_.appState->setLastTranscript(finishText(*result));
        }
        return;
    }
    if (heardNothing) {
        endDictationUnheard();
        return;
    }
    if (!result) {
        failDictation(result.error());
        return;
    }
    QString raw = std::move(result).value();
    // An empty or white-space-only transcript ends unheard rather than typing nothing.
    if (isBlank(raw)) {
        endDictationUnheard();
        return;
    }
    // Formatting runs only when it is enabled and an LLM client exists, which needs the proxy
    // settings to have loaded.
    if (services_.appState->shouldUseFormatting() && services_.llmService != nullptr) {
        format(dictation, std::move(raw));
        return;
    }
    deliver(dictation, raw);
}

// The state becomes processing, and the raw text is stashed so that the guard can still type it if
// formatting never answers.
void AppDelegate::format(std::uint64_t dictation, QString raw) {
    services_.appState->setRecordingState(RecordingState::processing());
    pendingRawTranscription_ = raw;
    QPointer<AppDelegate> self(this);
    services_.fetchToken(this, [self, dictation, raw](Collaborators::TokenResult token) {
        AppDelegate* d = self.data();
        if (d == nullptr || !d->isCurrent(dictation)) {
            return;
        }
        // Without a token no formatting is attempted, and the raw text is typed.
        if (!token) {
            d->pendingRawTranscription_.reset();
            d->deliver(dictation, raw); // no cleanup without a token: type what was heard
            return;
        }
        d->services_.llmService->format(raw, *token, d->services_.appState->vocabulary(),
                                        [self, dictation, raw](GroqLLMService::Result result) {
                                            AppDelegate* owner = self.data();
                                            if (owner == nullptr || !owner->isCurrent(dictation)) {
                                                return;
                                            }
                                            owner->pendingRawTranscription_.reset();
                                            // A failed or empty cleanup is not the user's problem:
                                            // type what was heard.
                                            const bool useFormatted = result && !isBlank(*result);
                                            // A failed or blank formatting result falls back to
                                            // the raw transcript.
                                            owner->deliver(dictation, useFormatted ? *result : raw);
                                        });
    });
}

// endDictation runs before typing, so the indicator is hidden and the state is idle when the text
// goes out. The last transcript is stored before the text is typed.
void AppDelegate::deliver(std::uint64_t dictation, const QString& text) {
    if (!isCurrent(dictation)) {
        return;
    }
    const QString finished = finishText(text);
    endDictation();
    services_.appState->setLastTranscript(finished);
    services_.typeText(finished);
    emit textDelivered(finished);
}

void AppDelegate::endDictation() {
    // Together this returns the app to idle for the current dictation and makes isCurrent false,
    // so no later answer is typed.
    hideIndicator();
    stateTimeoutTimer_.stop();
    dictationOpen_ = false;
    services_.appState->setRecordingState(RecordingState::idle());
    services_.audioRecorder->cleanupTempFile();
}

void AppDelegate::endDictationUnheard() {
    endDictation();
    emit nothingHeard();
}

// The error state stays visible until errorDisplay has passed. startRecording accepts the error
// state, so a new dictation may begin before it clears.
void AppDelegate::failDictation(const QString& message) {
    services_.appState->setRecordingState(RecordingState::error(message));
    dictationOpen_ = false; // nothing more may be typed for this dictation
    hideOverlayAfterDelay(timings_.errorDisplay);
    services_.audioRecorder->cleanupTempFile();
    emit dictationFailed(message);
}

void AppDelegate::hideOverlayAfterDelay(std::chrono::milliseconds delay) {
    // The reset belongs to this dictation: a dictation started while the error was shown
    // keeps its own state.
    const std::uint64_t dictation = dictation_;
    // Bound to this object and to the dictation number at the time of the failure, so the reset is
    // skipped if a newer dictation began.
    QTimer::singleShot(delay, this, [this, dictation] {
        if (dictation != dictation_) {
            return;
        }
        hideIndicator();
        stateTimeoutTimer_.stop();
        services_.appState->setRecordingState(RecordingState::idle());
    });
}

// Any earlier handler is removed, and the new one captures the current dictation number. Its work
// is queued through later, so it runs as its own event.
void AppDelegate::startStateTimeout(std::chrono::milliseconds limit) {
    stateTimeoutTimer_.stop();
    stateTimeoutTimer_.disconnect(this);
    stateTimeoutTimer_.setInterval(limit);
    connect(&stateTimeoutTimer_, &QTimer::timeout, this, [this, dictation = dictation_] {
        later([this, dictation] { onStateTimeout(dictation); });
    });
    stateTimeoutTimer_.start();
}

// A dictation still transcribing is failed with a timeout, and its number is kept so that late
// text can become the last transcript. A dictation still processing is ended and its raw text is
// typed. Any other state is left alone.
void AppDelegate::onStateTimeout(std::uint64_t dictation) {
    if (!isCurrent(dictation)) {
        return;
    }
    const auto kind = services_.appState->recordingState().kind();
    if (kind == RecordingState::Kind::Transcribing) {
        // The user is told; a text arriving later is kept as the last transcript (never typed
        // into whatever has focus by then), unless a newer dictation has begun.
        lateDictation_ = dictation;
        failDictation(timedOutDescription());
    } else if (kind == RecordingState::Kind::Processing) {
        // Takes and clears the stash together. After endDictation the LLM reply fails isCurrent,
        // so the text is not typed twice.
        const std::optional<QString> raw = std::exchange(pendingRawTranscription_, std::nullopt);
        endDictation();
        if (raw && !isBlank(*raw)) {
            const QString finished = finishText(*raw);
            services_.appState->setLastTranscript(finished);
            services_.typeText(finished);
            emit textDelivered(finished);
        }
    }
}

// Both conditions are needed: the number must match, and the dictation must not yet have been
// ended, failed or cancelled.
bool AppDelegate::isCurrent(std::uint64_t dictation) const {
    return dictationOpen_ && dictation == dictation_;
}

// The notch controller is used only when the setting is on and that controller exists; otherwise
// the overlay is shown, if one exists.
void AppDelegate::showIndicator() {
    // Linux screens report no notch: notch mode means the band at the top edge.
    if (services_.appState->useNotchMode() && services_.notchController != nullptr) {
        services_.notchController->show();
    } else if (services_.overlayController != nullptr) {
        services_.overlayController->show();
    }
}

void AppDelegate::hideIndicator() {
    // Hides whichever indicator is visible, so it also covers a setting that changed while one was
    // up.
    for (auto* indicator : {services_.notchController, services_.overlayController}) {
        if (indicator != nullptr && indicator->isVisible()) {
            indicator->hide();
        }
    }
}

void AppDelegate::switchIndicator() {
    // Acts only while an indicator is visible. It then shows the one the current notch-mode
    // setting selects.
    for (auto* indicator : {services_.notchController, services_.overlayController}) {
        if (indicator != nullptr && indicator->isVisible()) {
            hideIndicator();
            showIndicator();
            return;
        }
    }
}

// Stops every timer and the hotkey service, and deletes any temporary recording.
void AppDelegate::applicationWillTerminate() {
    permissionRetryTimer_.stop();
    stateTimeoutTimer_.stop();
    recordingUpdateTimer_.stop();
    keyAloneTimer_.stop();
    if (services_.hotkeyService != nullptr) {
        services_.hotkeyService->stop();
    }
    if (services_.audioRecorder != nullptr) {
        services_.audioRecorder->cleanupTempFile();
    }
}

} // namespace quillo::app
