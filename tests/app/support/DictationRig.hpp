#pragma once

#include "app/QuilloApplication.hpp"
#include "app/ScriptedHttpServer.hpp"
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace quillo::app::testing {

// Everything one whole dictation needs apart from the keyboard and the target window: the
// session controller wired to the real services, the PulseAudio microphone with a spoken
// sentence ready, and a cloud server on 127.0.0.1 that transcribes it as "Hello from Quillo"
// (formatting off). Settings and the recording live in a temporary folder.
class DictationRig {
public:
    explicit DictationRig(std::unique_ptr<KeyEventTap> tap);
    ~DictationRig();
    DictationRig(const DictationRig&) = delete;
    DictationRig& operator=(const DictationRig&) = delete;

    // Launches the controller and warms the microphone up; false when it does not get ready.
    bool start();
    // Waits for the recording to begin, then speaks into the microphone; false if it never began.
    bool speakOnceRecording();
    // The text the focused field should receive.
    QString expectedText() const { return expected_; }

    QTemporaryDir tmp;
    test::ScriptedHttpServer server;
    AppState appState;
    HotkeyService hotkey;
    AudioRecorderService recorder;

private:
    std::unique_ptr<AudioTranscriptionsClient> cloud_;
    std::unique_ptr<ChatCompletionsClient> llm_;
    SoundFeedbackService cues_;
    std::unique_ptr<QuilloApplication> shell_;
    std::unique_ptr<QProcess> silence_;
    QString speech_;
    QString expected_;
};

} // namespace quillo::app::testing
