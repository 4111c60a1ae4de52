#pragma once

#include "app/Dictation/DictationIndicator.hpp"
#include "app/Dictation/DictationPipeline.hpp"
#include "app/Dictation/DictationTimings.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace quillo::app {

struct DictationServices;

// One dictation at a time, from the hotkey's press to the recording's end: starts the recording
// at the press, gives the start cue once the key has been held alone a moment, goes hands-free
// on Space, cancels on a combination, and at the release hands a recording worth hearing to the
// pipeline. Also sets the hotkey up and keeps retrying it until the keyboard can be read. Lives
// on the main thread; every step runs there.
class DictationSession : public QObject {
    Q_OBJECT

public:
    DictationSession(const DictationServices& services, DictationTimings timings,
                     QObject* parent = nullptr);
    ~DictationSession() override;

    void setupHotkeyIfNeeded();
    // A locked (hands-free) dictation started or stopped from outside the hotkey: the
    // "--toggle" command line and the D-Bus method, for desktops where no key tap is possible.
    void toggleLockedDictation();
    // The notch-mode setting changed while an indicator may be up.
    void switchIndicator();
    // Quillo quits: no timer fires, the hotkey is released and the recording deleted.
    void shutdown();

    bool hotkeySetupDone() const { return hotkeySetupDone_; }
    bool isLockedRecording() const { return isLockedRecording_; }
    DictationPipeline& pipeline() { return pipeline_; }

signals:
    // The hotkey stopped working for good (the desktop declined the shortcut): `message` says
    // why, for a toast; the advice on getting one is published in the application state.
    void hotkeyUnavailable(const QString& message);

private:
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
    void cancelEarlyTranscription(); // the recording will not be heard on the device
    // What both ways out of a recording share: the meter and the key-alone wait stop at once;
    // `finish` runs after this event, and only if a recording still runs then.
    void leaveRecording(std::function<void()> finish);
    void resumeMedia(); // what the start paused, if the user lets Quillo pause media
    void later(std::function<void()> step); // run on the main thread after this event

    const DictationServices& services_;
    DictationTimings timings_;
    DictationIndicator indicator_;
    DictationPipeline pipeline_;

    QTimer recordingUpdateTimer_;
    QTimer permissionRetryTimer_;
    bool toldNoHotkey_ = false; // the toast about a hotkey that cannot start was shown
    QTimer keyAloneTimer_;
    QMetaObject::Connection capturingHotkeySubscription_;
    bool hotkeySetupDone_ = false;
    bool isLockedRecording_ = false;
    std::shared_ptr<bool> isLockedRef_;

    // A press of the hotkey records at once but stays silent and unseen until the key has been
    // held alone for keyAloneDelay: a shortcut such as Alt+Tab then ends it without a sound.
    enum class StartFeedback { pending, due, given };
    StartFeedback startFeedback_ = StartFeedback::given;
    bool captureBegun_ = false;
};

} // namespace quillo::app
