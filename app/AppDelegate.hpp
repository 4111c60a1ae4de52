#pragma once

#include "app/Dictation/DictationTimings.hpp"
#include "app/Services/OnDevice/VocabularyBoostFeed.hpp"
#include "app/Services/Recording/RecordedAudio.hpp"
#include "base/Expected.hpp"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace quillo::app {

class AppState;
class AudioRecorderService;
class ChatCompletionsClient;
class AudioTranscriptionsClient;
class HotkeyService;
class LocalTranscriber;
class MediaControlService;
class RecordingIndicator;
class SoundFeedbackService;

// The dictation session controller: creates the services at launch, wires the hotkey to the
// dictation flow and drives one dictation at a time through AppState's recording states. Lives
// on the main thread; every step runs there.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Whatever is set here before launch is used instead of the service launch would create
    // (the shell passes the on-device recogniser and the indicators; tests pass their own parts).
    struct Collaborators {
        AppState* appState = nullptr;
        HotkeyService* hotkeyService = nullptr;
        AudioRecorderService* audioRecorder = nullptr;
        AudioTranscriptionsClient* transcriptionService = nullptr;
        ChatCompletionsClient* llmService = nullptr;
        LocalTranscriber* localTranscriptionService = nullptr;
        MediaControlService* mediaControl = nullptr;
        SoundFeedbackService* soundFeedback = nullptr;
        RecordingIndicator* overlayController = nullptr;
        RecordingIndicator* notchController = nullptr;
        // Whether the on-device model folder exists (ModelPaths::parakeetV3 by default).
        std::function<bool()> modelFileExists;
        // The proxy's bearer token (empty when none is configured), or why it cannot be read.
        using TokenResult = Expected<QString, QString>;
        std::function<void(QObject* context, std::function<void(TokenResult)> done)> fetchToken;
        // Delivers finished text to the focused application (TextInjectionService by default).
        std::function<void(const QString&)> typeText;
        // Raises the platform's request for key-event access; by default nothing to raise.
        std::function<void()> requestInputAccess;
    };

    explicit AppDelegate(QObject* parent = nullptr);
    AppDelegate(Collaborators collaborators, DictationTimings timings, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void setupHotkeyIfNeeded();
    void applicationWillTerminate();

    // A locked (hands-free) dictation started or stopped from outside the hotkey: the
    // "--toggle" command line and the D-Bus method, for desktops where no key tap is possible.
    void toggleLockedDictation();

    bool hotkeySetupDone() const { return hotkeySetupDone_; }
    bool isLockedRecording() const { return isLockedRecording_; }
    const Collaborators& collaborators() const { return services_; }

    // Trim a transcript's leading white space and make it end in white space, so the next
    // dictation does not run into it.
    static QString finishText(const QString& text);

signals:
    void textDelivered(const QString& text);
    // A dictation ended without text: too short, silent, or nothing was recognised.
    void nothingHeard();
    // A dictation failed; `description` is what the error state carries.
    void dictationFailed(const QString& description);
    // The hotkey stopped working for good (the desktop declined the shortcut): `message` says
    // why, for a toast; the advice on getting one is published in the application state.
    void hotkeyUnavailable(const QString& message);

private:
    void createMissingServices();
    void setupHotkey();
    void startHotkeyOrRetry();
    void reportHotkeyUnavailable(const QString& why);
    void startRecording(bool locked);
    void beginCapture();
    void confirmStart();      // the key was held alone long enough: the dictation is meant
    void giveStartFeedback(); // indicator, media pause and start cue, once a dictation
    void transitionToLockedMode();
    void stopRecordingAndTranscribe();
    void cancelRecording();
    static Expected<QByteArray, QString> readRecordingForUpload(AudioRecorderService& recorder);
    std::chrono::milliseconds onDeviceGuard(double recordingSeconds) const;
    void transcribeOnDevice(std::uint64_t dictation, RecordedAudio audio);
    void transcribeInCloud(std::uint64_t dictation, QByteArray audio);
    void onTranscribed(std::uint64_t dictation, Expected<QString, QString> result,
                       bool heardNothing);
    void format(std::uint64_t dictation, QString raw);
    void deliver(std::uint64_t dictation, const QString& text);
    void endDictation(); // hide, clear the guard, back to idle, delete the recording
    void endDictationUnheard();
    void failDictation(const QString& message);
    void showIndicator();
    void hideIndicator();
    void switchIndicator(); // the notch-mode setting changed while an indicator is up
    void hideOverlayAfterDelay(std::chrono::milliseconds delay);
    void startStateTimeout(std::chrono::milliseconds limit);
    void onStateTimeout(std::uint64_t dictation);
    bool isCurrent(std::uint64_t dictation) const;
    void later(std::function<void()> step); // run on the main thread after this event

    Collaborators services_;
    DictationTimings timings_;

    QTimer recordingUpdateTimer_;
    QTimer permissionRetryTimer_;
    QTimer stateTimeoutTimer_;
    QTimer keyAloneTimer_;
    std::optional<QString> pendingRawTranscription_;
    QMetaObject::Connection capturingHotkeySubscription_;
    std::unique_ptr<VocabularyBoostFeed> vocabularyFeed_;
    bool hotkeySetupDone_ = false;
    bool isLockedRecording_ = false;
    std::shared_ptr<bool> isLockedRef_;

    // A press of the hotkey records at once but stays silent and unseen until the key has been
    // held alone for keyAloneDelay: a shortcut such as Alt+Tab then ends it without a sound.
    enum class StartFeedback { pending, due, given };
    StartFeedback startFeedback_ = StartFeedback::given;
    bool captureBegun_ = false;

    // Every dictation gets a number. A result, a guard or an error reset that belongs to an
    // earlier dictation finds a different number here and is dropped, so nothing is typed twice
    // or into a later dictation.
    std::uint64_t dictation_ = 0;
    bool dictationOpen_ = false;      // the current number still awaits its result
    std::uint64_t lateDictation_ = 0; // the last dictation the guard ended while transcribing
};

} // namespace quillo::app
