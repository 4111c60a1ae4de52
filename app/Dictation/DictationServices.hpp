#pragma once

#include "base/Expected.hpp"

#include <QString>

#include <functional>

class QObject;

namespace quillo::app {

class AppState;
class AudioRecorderService;
class AudioTranscriptionsClient;
class ChatCompletionsClient;
class HotkeyService;
class LocalTranscriber;
class MediaControlService;
class MicrophoneSources;
class RecordingIndicator;
class SoundFeedbackService;

// The parts a dictation works with. Whatever is set before the application starts is used
// instead of the service it would create (the program passes the indicators; tests pass their
// own parts).
struct DictationServices {
    AppState* appState = nullptr;
    HotkeyService* hotkeyService = nullptr;
    AudioRecorderService* audioRecorder = nullptr;
    AudioTranscriptionsClient* transcriptionService = nullptr;
    ChatCompletionsClient* llmService = nullptr;
    LocalTranscriber* localTranscriptionService = nullptr;
    MediaControlService* mediaControl = nullptr;
    SoundFeedbackService* soundFeedback = nullptr;
    // The sound server's microphones, which the user's choice of microphone is held against.
    MicrophoneSources* microphoneSources = nullptr;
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

} // namespace quillo::app
