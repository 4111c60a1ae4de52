#pragma once

#include "app/Platform/Audio/AudioCapture.hpp"
#include "app/Services/Recording/RecordedAudio.hpp"
#include "app/Services/Recording/RecordingFile.hpp"
#include "app/Services/Recording/SerialQueue.hpp"
#include "base/Expected.hpp"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace quillo::app {

enum class AudioRecorderError {
    permissionDenied, // the sound system refused to let Quillo record
    noRecording,      // raised by the session controller: the file is missing or empty
    fileTooLarge,     // raised by the session controller: above maxFileSize
};

// Records the microphone into one reused temporary WAV file per dictation and meters its level.
// A capture stream is kept warm between dictations so capture starts at once. All calls and
// signals are on the main thread; the audio arrives on the sound server's thread and is
// written by the "quillo.audioWriter" queue.
class AudioRecorderService : public QObject {
    Q_OBJECT
    Q_PROPERTY(double recordingDuration READ recordingDuration NOTIFY meteringChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY meteringChanged)
    Q_PROPERTY(float peakAudioLevel READ peakAudioLevel NOTIFY meteringChanged)
public:
    static constexpr qint64 maxFileSize = 26'214'400; // 25 MiB, enforced by the controller
    static constexpr int meteringIntervalMs = 50;
    static constexpr double meteringInterval = 0.05;

    explicit AudioRecorderService(QObject* parent = nullptr);
    AudioRecorderService(std::shared_ptr<AudioCaptureDevices> devices, QObject* parent = nullptr);
    ~AudioRecorderService() override;

    // The file every dictation records into.
    static QString recordingFilePath();

    // Checks access and builds the warm stream off the main thread; `done` runs on the main
    // thread when it is in place.
    void warmup(std::function<void()> done = {});
    // Makes sure of access and warm-up, deletes the previous recording and sets recordingURL.
    // `done` runs before this returns when the recorder is already warm, else after warm-up.
    void prepareRecording(std::function<void(Expected<void, AudioRecorderError>)> done);
    // Starts capturing and metering; when no input can be started the recording stays empty
    // (sampleCount stays 0). Records from the preferred input, or from the default one when
    // it cannot be opened.
    void beginCapture();
    // The input dictations record from, by the sound server's name; none for the default.
    // A dictation already running keeps its input: the change applies from the next one.
    void setPreferredInput(std::optional<std::string> input);
    const std::optional<std::string>& preferredInput() const { return preferredInput_; }
    // Where the next capture hands each captured block as well (mono, at the capture rate), on
    // the writer thread, until stopRecording; none: nowhere. Set before beginCapture.
    using SampleFeed = std::function<void(std::span<const float> block, double sampleRate)>;
    void setSampleFeed(SampleFeed feed) { nextFeed_ = std::move(feed); }
    // Stops capture, waits until every captured block is written and closes the file.
    void stopRecording();
    // The samples of the recording stopRecording ended (once; empty afterwards), for on-device
    // recognition: no file is read back or decoded for it.
    RecordedAudio takeRecordedAudio();
    void cleanupTempFile();

    double recordingDuration() const { return recordingDuration_; }
    float audioLevel() const { return audioLevel_; }
    float peakAudioLevel() const { return peakAudioLevel_; }
    int sampleCount() const { return sampleCount_; }
    const QUrl& recordingURL() const { return recordingURL_; } // empty when none
    bool hasPermission() const { return hasPermission_; }
    bool isPrepared() const { return isPrepared_; }
    bool isCapturing() const { return recordingTimer_.isActive(); }
    // The rate of the running (or last) capture, 0 before any.
    double captureSampleRate() const { return engine_ ? engine_->sampleRate() : 0; }

signals:
    void meteringChanged();

private:
    struct WarmupResult {
        bool permitted = false;
        std::shared_ptr<AudioCaptureStream> stream;
        std::optional<std::string> requested; // the preferred input it was made for
    };

    void finishWarmup(WarmupResult result);
    std::optional<std::string> builtInRoute();
    bool startFreshEngine(const std::optional<std::string>& input);
    bool installRecordingTapAndStart(AudioCaptureStream& stream);
    void meter();

    std::shared_ptr<AudioCaptureDevices> devices_;
    bool hasPermission_ = true;
    bool isPrepared_ = false;
    QUrl recordingURL_;
    double recordingDuration_ = 0;
    float audioLevel_ = 0;
    float peakAudioLevel_ = 0;
    int sampleCount_ = 0;
    QTimer recordingTimer_;
    std::atomic<float> level_{0.0f}; // written by the capture thread, read by the meter
    std::optional<std::string> preferredInput_;
    std::optional<std::string> engineChoice_; // preferredInput_ when engine_ was made
    bool rewarmAfterCapture_ = false;         // the choice changed during a capture

    // Destroyed in reverse order: the stream stops first, then the writer finishes its queue,
    // then the file closes.
    std::optional<RecordingFile> file_; // only touched on writeQueue_
    RecordedAudio captured_;            // only touched on writeQueue_
    SampleFeed feed_;                   // only touched on writeQueue_
    SampleFeed nextFeed_;               // main thread: the next capture's feed
    RecordedAudio recorded_;            // the last finished recording, main thread
    SerialQueue writeQueue_{"quillo.audioWriter"};
    std::shared_ptr<AudioCaptureStream> engine_;
};

} // namespace quillo::app
