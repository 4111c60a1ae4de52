#include "app/Services/Recording/AudioRecorderService.hpp"

#include "app/Platform/Audio/PulseCaptureStream.hpp"
#include "app/Platform/Session/SleepWatcher.hpp"
#include "app/Services/Recording/AudioLevel.hpp"
#include "speech/System/PrivateFolder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include <chrono>
#include <thread>
#include <vector>

namespace quillo::app {

AudioRecorderService::AudioRecorderService(QObject* parent)
    : AudioRecorderService(std::make_shared<PulseCaptureDevices>(), parent) {}

AudioRecorderService::AudioRecorderService(std::shared_ptr<AudioCaptureDevices> devices,
                                           QObject* parent)
    : QObject(parent), devices_(std::move(devices)) {
    recordingTimer_.setInterval(meteringIntervalMs);
    connect(&recordingTimer_, &QTimer::timeout, this, &AudioRecorderService::meter);
    // Devices may have come or gone while the machine slept: build a fresh warm stream.
    auto* sleepWatcher = new SleepWatcher(this);
    connect(sleepWatcher, &SleepWatcher::resumed, this, [this] { warmup(); });
}

AudioRecorderService::~AudioRecorderService() {
    recordingTimer_.stop();
    if (engine_) {
        engine_->stop();
    }
}

QString AudioRecorderService::recordingFilePath() {
    // Only this user may read what they say: the recording lives in Quillo's private folder.
    // Without one there is no path, so the dictation ends as "no recording" and nothing is
    // written where others could read it.
    const auto folder = speech::privateTemporaryFolder();
    if (!folder) {
        qWarning("%s", folder.error().description().c_str());
        return {};
    }
    return QString::fromStdString((*folder / "quillo-recording.wav").string());
}

void AudioRecorderService::warmup(std::function<void()> done) {
    // Connecting to the sound server and setting up a stream take a few round trips: keep them
    // off the main thread.
    QPointer<AudioRecorderService> self(this);
    auto devices = devices_;
    QThreadPool::globalInstance()->start(
        [self, devices, requested = preferredInput_, done = std::move(done)]() mutable {
            WarmupResult result;
            result.permitted = devices->hasPermission();
            result.requested = requested;
            if (result.permitted) {
                result.stream = devices->openStream(requested);
                if (!result.stream && requested) {
                    result.stream = devices->openStream(std::nullopt); // it went away meanwhile
                }
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, result = std::move(result), done = std::move(done)]() mutable {
                    if (self) {
                        self->finishWarmup(std::move(result));
                    }
                    if (done) {
                        done();
                    }
                },
                Qt::QueuedConnection);
        });
}

void AudioRecorderService::finishWarmup(WarmupResult result) {
    hasPermission_ = result.permitted;
    if (!hasPermission_) {
        return;
    }
    // A capture in progress keeps the stream that is running it, and a stream made for an
    // earlier choice of input is no use: the fresh one is dropped.
    if (result.stream && result.stream->sampleRate() > 0 && !isCapturing() &&
        result.requested == preferredInput_) {
        engine_ = std::move(result.stream);
        engineChoice_ = std::move(result.requested);
    }
    isPrepared_ = true;
}

void AudioRecorderService::setPreferredInput(std::optional<std::string> input) {
    if (input == preferredInput_) {
        return;
    }
    preferredInput_ = std::move(input);
    if (isCapturing()) {
        rewarmAfterCapture_ = true;
        return;
    }
    if (isPrepared_) {
        warmup();
    }
}

void AudioRecorderService::prepareRecording(
    std::function<void(Expected<void, AudioRecorderError>)> done) {
    auto finish = [this, done = std::move(done)] {
        if (!hasPermission_) {
            done(Unexpected{AudioRecorderError::permissionDenied});
            return;
        }
        cleanupTempFile();
        const QString path = recordingFilePath();
        recordingURL_ = path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
        done({});
    };
    if (hasPermission_ && isPrepared_) {
        finish();
        return;
    }
    // Ask the sound system again: it may let us in now.
    QPointer<AudioRecorderService> self(this);
    warmup([self, finish = std::move(finish)] {
        if (self) {
            finish();
        }
    });
}

void AudioRecorderService::beginCapture() {
    if (engine_ && engineChoice_ != preferredInput_) {
        engine_.reset(); // warmed up for another input than the one chosen now
    }
    bool running = false;
    if (engine_) {
        running = engine_->sampleRate() > 0 && installRecordingTapAndStart(*engine_);
        if (!running) {
            engine_.reset();
        }
    }
    // The warm stream is gone (its input vanished, the server restarted): the chosen input
    // again, else the built-in microphone rather than whatever the default is now, and the
    // default as the last resort.
    if (!running) {
        running = startFreshEngine(preferredInput_ ? preferredInput_ : builtInRoute());
    }
    if (!running) {
        running = startFreshEngine(std::nullopt);
    }
    if (!running) {
        return;
    }
    recordingDuration_ = 0;
    audioLevel_ = 0;
    peakAudioLevel_ = 0;
    sampleCount_ = 0;
    recordingTimer_.start();
    emit meteringChanged();
}

std::optional<std::string> AudioRecorderService::builtInRoute() {
    const auto builtIn = devices_->builtInInput();
    const auto defaultInput = devices_->defaultInput();
    if (builtIn && defaultInput && *builtIn != *defaultInput) {
        return builtIn;
    }
    return std::nullopt;
}

bool AudioRecorderService::startFreshEngine(const std::optional<std::string>& input) {
    std::shared_ptr<AudioCaptureStream> stream = devices_->openStream(input);
    if (!stream || stream->sampleRate() <= 0) {
        return false;
    }
    if (!installRecordingTapAndStart(*stream)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50'000));
        return false;
    }
    engine_ = std::move(stream);
    engineChoice_ = preferredInput_;
    return true;
}

bool AudioRecorderService::installRecordingTapAndStart(AudioCaptureStream& stream) {
    writeQueue_.post([this, feed = std::exchange(nextFeed_, {})]() mutable {
        file_.reset();
        captured_ = {};
        feed_ = std::move(feed);
    });
    recorded_ = {};
    level_.store(0.0f);
    const std::filesystem::path path = recordingFilePath().toStdString();
    // Runs on the capture thread: one sum for the level, then the block goes to the writer.
    auto onBlock = [this, path](std::span<const float> block, double sampleRate) {
        level_.store(blockLevel(block));
        writeQueue_.post(
            [this, path, sampleRate, samples = std::vector<float>(block.begin(), block.end())] {
                if (!file_) {
                    file_ = RecordingFile::create(path, static_cast<int>(sampleRate));
                }
                if (file_) {
                    file_->append(samples); // a failed write loses this block, as a failed open
                }
                captured_.sampleRate = sampleRate;
                captured_.samples.insert(captured_.samples.end(), samples.begin(), samples.end());
                if (feed_) {
                    feed_(samples, sampleRate);
                }
            });
    };
    return stream.start(std::move(onBlock));
}

void AudioRecorderService::meter() {
    // The duration counts ticks, not wall-clock time (counted, so no rounding drift builds up).
    sampleCount_ += 1;
    recordingDuration_ = sampleCount_ * meteringInterval;
    const float current = level_.load();
    audioLevel_ = current;
    peakAudioLevel_ = std::max(current, peakAudioLevel_);
    emit meteringChanged();
}

void AudioRecorderService::stopRecording() {
    recordingTimer_.stop();
    if (engine_) {
        engine_->stop();
    }
    // Every block captured before the stop is queued by now: write them all, then close.
    writeQueue_.sync([this] {
        file_.reset();
        feed_ = {};
        recorded_ = std::exchange(captured_, {});
    });
    if (std::exchange(rewarmAfterCapture_, false)) {
        warmup(); // the input chosen during the dictation, for the next one
    }
}

RecordedAudio AudioRecorderService::takeRecordedAudio() {
    return std::exchange(recorded_, {});
}

void AudioRecorderService::cleanupTempFile() {
    if (const QString path = recordingFilePath(); !path.isEmpty()) {
        QFile::remove(path);
    }
    recorded_ = {};
    recordingURL_.clear();
    recordingDuration_ = 0;
}

} // namespace quillo::app
