#pragma once

#include "app/AppDelegate.hpp"
#include "app/Models/AppState.hpp"
#include "app/ScriptedHttpServer.hpp"
#include "app/Services/AudioRecorderService.hpp"
#include "app/Services/GroqLLMService.hpp"
#include "app/Services/GroqTranscriptionService.hpp"
#include "app/Services/HotkeyService.hpp"
#include "app/Services/SoundFeedbackService.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace quillo::app::testing {

// Everything one whole dictation needs apart from the keyboard and the target window: the
// session controller wired to the real services, the PulseAudio microphone with a spoken
// sentence ready, and a cloud server on 127.0.0.1 that transcribes it as "Hello from Quillo"
// (formatting off). Settings and the recording live in a temporary folder.
class CloudDictationRig {
public:
    explicit CloudDictationRig(std::unique_ptr<KeyEventTap> tap);
    ~CloudDictationRig();
    CloudDictationRig(const CloudDictationRig&) = delete;
    CloudDictationRig& operator=(const CloudDictationRig&) = delete;

    // Launches the controller and warms the microphone up; false when it does not get ready.
    bool start();
    // Waits for the recording to begin, then speaks into the microphone; false if it never began.
    bool speakOnceRecording();

    QTemporaryDir tmp;
    test::ScriptedHttpServer server;
    AppState appState;
    HotkeyService hotkey;
    AudioRecorderService recorder;

private:
    std::unique_ptr<GroqTranscriptionService> cloud_;
    std::unique_ptr<GroqLLMService> llm_;
    SoundFeedbackService cues_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<QProcess> silence_;
    QString speech_;
};

} // namespace quillo::app::testing
