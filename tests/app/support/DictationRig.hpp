#pragma once

#include "app/QuilloApplication.hpp"
#include "app/ScriptedHttpServer.hpp"
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace quillo::app::testing {

// Everything one whole dictation needs apart from the keyboard and the target window: the
// session controller wired to the real services and the PulseAudio microphone with a spoken
// sentence ready (formatting off). What hears it:
// - `cloud`: a server on 127.0.0.1 that transcribes any recording as "Hello from Quillo";
// - `trainedModel`: the project's trained model on the device, at this CPU's default
//   precision, hearing one of its fixture clips (a training voice saying a new sentence).
// Settings and the recording live in a temporary folder.
class DictationRig {
public:
    enum class Recogniser { cloud, trainedModel };

    explicit DictationRig(std::unique_ptr<KeyEventTap> tap,
                          Recogniser recogniser = Recogniser::cloud);
    ~DictationRig();
    DictationRig(const DictationRig&) = delete;
    DictationRig& operator=(const DictationRig&) = delete;

    // Launches the controller, loads the model if there is one and warms the microphone up;
    // false when it does not get ready.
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
    Recogniser recogniser_;
    std::unique_ptr<AudioTranscriptionsClient> cloud_;
    std::unique_ptr<ChatCompletionsClient> llm_;
    std::unique_ptr<ParakeetTranscriptionService> onDevice_;
    SoundFeedbackService cues_;
    std::unique_ptr<QuilloApplication> shell_;
    std::unique_ptr<QProcess> silence_;
    QString speech_;
    QString expected_;
};

} // namespace quillo::app::testing
