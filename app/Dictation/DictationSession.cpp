#include "app/Dictation/DictationSession.hpp"

#include "app/Dictation/DictationServices.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/Media/MediaControlService.hpp"
#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"

#include <QPointer>

#include <utility>

namespace quillo::app {

namespace {

constexpr float silencePeakLevel = 0.03f;
constexpr double shortestUsableRecording = 0.3; // seconds
const QString micAccessDenied = QStringLiteral("Mic access denied");

} // namespace

DictationSession::DictationSession(const DictationServices& services, DictationTimings timings,
                                   QObject* parent)
    : QObject(parent), services_(services), timings_(timings), indicator_(services),
      pipeline_(services, timings, indicator_) {
    recordingUpdateTimer_.setInterval(timings_.recordingUpdate);
    permissionRetryTimer_.setInterval(timings_.permissionRetry);
    keyAloneTimer_.setSingleShot(true);
    keyAloneTimer_.setTimerType(Qt::PreciseTimer);
    keyAloneTimer_.setInterval(timings_.keyAloneDelay);
    connect(&keyAloneTimer_, &QTimer::timeout, this, &DictationSession::confirmStart);
}

DictationSession::~DictationSession() {
    if (services_.appState != nullptr) {
        services_.appState->onHotkeyChanged = nullptr;
    }
    QObject::disconnect(capturingHotkeySubscription_);
}

void DictationSession::later(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void DictationSession::setupHotkeyIfNeeded() {
    if (hotkeySetupDone_) {
        return;
    }
    hotkeySetupDone_ = true;
    setupHotkey();
    services_.soundFeedback->warmup();
    services_.audioRecorder->warmup(); // the first warm-up finds out whether we may record
}

void DictationSession::setupHotkey() {
    auto* appState = services_.appState;
    auto* hotkey = services_.hotkeyService;
    hotkey->hotkeyConfig = appState->hotkeyConfig();
    QPointer<DictationSession> self(this);
    appState->onHotkeyChanged = [self] {
        DictationSession* s = self.data();
        if (s == nullptr) {
            return;
        }
        s->services_.hotkeyService->stop();
        s->later([s] { // queued on s itself: dropped if s is gone
            s->services_.hotkeyService->hotkeyConfig = s->services_.appState->hotkeyConfig();
            s->services_.hotkeyService->start();
        });
    };
    hotkey->isDisabled = appState->isCapturingHotkey();
    capturingHotkeySubscription_ =
        connect(appState, &AppState::isCapturingHotkeyChanged, this, [this] {
            services_.hotkeyService->isDisabled = services_.appState->isCapturingHotkey();
        });

    hotkey->onKeyDown = [self] {
        if (DictationSession* s = self.data()) {
            s->later([s] { s->startRecording(false); });
        }
    };
    hotkey->onKeyUp = [self] {
        if (DictationSession* s = self.data()) {
            // Queued behind the press's start, so it sees that dictation's state.
            s->later([s] {
                if (s->startFeedback_ == StartFeedback::pending) {
                    s->cancelRecording(); // a tap too short to be meant: ends without a sound
                } else {
                    s->stopRecordingAndTranscribe();
                }
            });
        }
    };
    hotkey->onCombination = [self] {
        if (DictationSession* s = self.data()) {
            s->later([s] {
                if (s->startFeedback_ == StartFeedback::pending) {
                    s->cancelRecording(); // a shortcut, not a dictation: nothing was shown
                }
            });
        }
    };
    hotkey->onCancel = [self] {
        if (DictationSession* s = self.data()) {
            s->cancelRecording();
        }
    };
    hotkey->onLockedStart = [self] {
        if (DictationSession* s = self.data()) {
            s->later([s] { s->transitionToLockedMode(); });
        }
    };
    hotkey->onLockedStop = [self] {
        if (DictationSession* s = self.data()) {
            s->stopRecordingAndTranscribe();
        }
    };
    hotkey->onUnavailable = [self](const QString& why) {
        if (DictationSession* s = self.data()) {
            s->reportHotkeyUnavailable(why);
        }
    };
    startHotkeyOrRetry();
}

void DictationSession::reportHotkeyUnavailable(const QString& why) {
    // No retry: asking the desktop again would put the same dialog up again. The user is told
    // how to get a hotkey instead: the advice (with its command) is too long for a toast, so
    // the toast points to where it stays.
    services_.appState->setHotkeyAccessAdvice(DesktopSession::current().hotkeyAdvice());
    emit hotkeyUnavailable(
        QStringLiteral("No hotkey: %1. Quillo's menu and Settings say how to get one.").arg(why));
}

void DictationSession::startHotkeyOrRetry() {
    if (services_.hotkeyService->start()) {
        return;
    }
    // No access to the keyboard yet: ask once, then keep trying until the user grants it.
    if (services_.requestInputAccess) {
        services_.requestInputAccess();
    }
    // Said once as a toast too: the log and the menu's status line are easily missed.
    if (!toldNoHotkey_) {
        toldNoHotkey_ = true;
        later([this] {
            if (!services_.appState->hotkeyAccessAdvice().isEmpty()) {
                emit hotkeyUnavailable(QStringLiteral(
                    "No hotkey: Quillo cannot read the keyboard. Quillo's menu and Settings say "
                    "how to get one."));
            }
        });
    }
    permissionRetryTimer_.disconnect(this);
    connect(&permissionRetryTimer_, &QTimer::timeout, this, [this] {
        if (services_.hotkeyService->start()) {
            permissionRetryTimer_.stop();
            services_.appState->setHotkeyAccessAdvice({});
        }
    });
    permissionRetryTimer_.start();
}

void DictationSession::toggleLockedDictation() {
    const auto state = services_.appState->recordingState();
    if (state.isIdle() || state.isError()) {
        later([this] { startRecording(true); });
    } else if (state.isRecording()) {
        stopRecordingAndTranscribe();
    }
}

void DictationSession::startRecording(bool locked) {
    auto* appState = services_.appState;
    const auto state = appState->recordingState();
    if (!state.isIdle() && !state.isError()) {
        return;
    }
    const std::uint64_t dictation = pipeline_.open();
    isLockedRecording_ = locked;
    appState->setRecordingState(RecordingState::recording(0, locked));
    captureBegun_ = false;
    startFeedback_ = locked ? StartFeedback::due : StartFeedback::pending;
    if (!locked) {
        keyAloneTimer_.start();
    }

    QPointer<DictationSession> self(this);
    services_.audioRecorder->prepareRecording([self, dictation](auto prepared) {
        DictationSession* s = self.data();
        if (s == nullptr || !s->pipeline_.isCurrent(dictation) ||
            !s->services_.appState->recordingState().isRecording()) {
            return; // released or cancelled while the recorder was getting ready
        }
        if (!prepared) {
            s->pipeline_.fail(micAccessDenied);
            return;
        }
        s->beginCapture();
    });
}

void DictationSession::beginCapture() {
    if (startFeedback_ == StartFeedback::due) {
        giveStartFeedback(); // before the capture, so the media are paused when it starts
    }
    // With the model loaded, a long dictation is decoded window by window while it lasts.
    auto* local = services_.localTranscriptionService;
    const bool onDevice =
        local != nullptr && services_.modelFileExists && services_.modelFileExists();
    // The words so far show while recording, for as long as this dictation records.
    AppState* state = services_.appState;
    state->setLivePreviewText({});
    LocalTranscriber::PreviewHandler preview;
    if (state->livePreview()) {
        preview = [state](const QString& text) {
            if (state->recordingState().isRecording()) {
                state->setLivePreviewText(text);
            }
        };
    }
    services_.audioRecorder->setSampleFeed(onDevice ? local->beginEarlyTranscription(preview)
                                                    : LocalTranscriber::SampleFeed());
    services_.audioRecorder->beginCapture();
    captureBegun_ = true;

    isLockedRef_ = std::make_shared<bool>(isLockedRecording_);
    recordingUpdateTimer_.disconnect(this);
    connect(&recordingUpdateTimer_, &QTimer::timeout, this, [this, ref = isLockedRef_] {
        services_.appState->setRecordingState(
            RecordingState::recording(services_.audioRecorder->recordingDuration(), *ref));
        services_.appState->setAudioLevel(services_.audioRecorder->audioLevel());
    });
    recordingUpdateTimer_.start();
}

void DictationSession::confirmStart() {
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

void DictationSession::giveStartFeedback() {
    startFeedback_ = StartFeedback::given;
    indicator_.show();
    if (services_.appState->muteSystemAudio()) {
        services_.mediaControl->pauseForRecording();
    }
    SoundFeedbackService::play(services_.soundFeedback->startSound());
}

void DictationSession::transitionToLockedMode() {
    if (!services_.appState->recordingState().isRecording()) {
        return;
    }
    confirmStart(); // Space right after the press: hands-free is plainly meant
    isLockedRecording_ = true;
    if (isLockedRef_) {
        *isLockedRef_ = true;
    }
    services_.appState->setRecordingState(
        RecordingState::recording(services_.audioRecorder->recordingDuration(), true));
}

void DictationSession::leaveRecording(std::function<void()> finish) {
    recordingUpdateTimer_.stop();
    keyAloneTimer_.stop();
    isLockedRecording_ = false;
    services_.appState->setLivePreviewText({});
    later([this, finish = std::move(finish)] {
        // A release or a combination that ends no recording (the press was ignored while an
        // earlier dictation was still being transcribed) must not touch that dictation: not
        // throw it away, nor send its file a second time.
        if (services_.appState->recordingState().isRecording()) {
            finish();
            services_.appState->setLivePreviewText({}); // in case words arrived in between
        }
    });
}

void DictationSession::resumeMedia() {
    if (services_.appState->muteSystemAudio()) {
        services_.mediaControl->resumeAfterRecording();
    }
}

void DictationSession::cancelRecording() {
    leaveRecording([this] {
        resumeMedia();
        services_.audioRecorder->stopRecording();
        services_.audioRecorder->cleanupTempFile();
        cancelEarlyTranscription();
        indicator_.hide();
        pipeline_.close();
        services_.appState->setRecordingState(RecordingState::idle());
    });
}

void DictationSession::stopRecordingAndTranscribe() {
    leaveRecording([this] {
        auto* recorder = services_.audioRecorder;
        const double duration = recorder->recordingDuration();
        const bool silent =
            recorder->sampleCount() < 2 || recorder->peakAudioLevel() < silencePeakLevel;
        recorder->stopRecording();
        const bool usable = duration > shortestUsableRecording && !silent;
        const bool onDevice = usable && services_.modelFileExists();
        if (usable) {
            pipeline_.beginTranscribing(onDevice, duration);
        }
        resumeMedia();
        SoundFeedbackService::play(services_.soundFeedback->stopSound());
        if (!onDevice) { // too short, silent or for the cloud
            cancelEarlyTranscription();
        }
        if (!usable) {
            pipeline_.endUnheard();
            return;
        }
        pipeline_.transcribe(*recorder, onDevice);
    });
}

void DictationSession::cancelEarlyTranscription() {
    if (services_.localTranscriptionService != nullptr) {
        services_.localTranscriptionService->cancelEarlyTranscription();
    }
}

void DictationSession::switchIndicator() {
    indicator_.switchIfShown();
}

void DictationSession::shutdown() {
    permissionRetryTimer_.stop();
    pipeline_.stopGuard();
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
