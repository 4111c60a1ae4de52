#include "app/Services/OnDevice/IdleModelUnloader.hpp"

#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "app/State/AppState.hpp"

#include <QtDebug>

namespace quillo::app {

IdleModelUnloader::IdleModelUnloader(AppState& appState, LocalTranscriber& transcriber,
                                     std::chrono::milliseconds minute,
                                     std::function<bool()> modelInstalled,
                                     std::function<void()> release, QObject* parent)
    : QObject(parent), appState_(appState), transcriber_(transcriber), minute_(minute),
      modelInstalled_(std::move(modelInstalled)), release_(std::move(release)) {
    // One single-shot timer: an idle Quillo wakes once, when the time is up, and not before.
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, &IdleModelUnloader::unload);
    connect(&appState_, &AppState::recordingStateChanged, this,
            &IdleModelUnloader::recordingStateChanged);
    connect(&appState_, &AppState::unloadModelAfterMinutesChanged, this, [this] {
        const auto state = appState_.recordingState();
        if (state.isIdle() || state.isError()) {
            arm();
        }
    });
    arm();
}

void IdleModelUnloader::recordingStateChanged() {
    const auto state = appState_.recordingState();
    if (state.isIdle() || state.isError()) {
        arm(); // counted from the end of the last dictation
        return;
    }
    idle_.stop();
    // The user has just pressed: the model loads while they speak.
    if (state.isRecording() && !transcriber_.isLoaded() && modelInstalled_()) {
        transcriber_.loadModel([](const LocalTranscriber::LoadResult& loaded) {
            if (!loaded) { // the transcription that waits for it reports it
                qWarning().noquote()
                    << "The model could not be loaded:" << loaded.error().description();
            }
        });
    }
}

void IdleModelUnloader::arm() {
    const int minutes = appState_.unloadModelAfterMinutes();
    if (minutes <= 0) {
        idle_.stop();
        return;
    }
    idle_.start(minute_ * minutes);
}

void IdleModelUnloader::unload() {
    if (transcriber_.isBusy()) {
        arm(); // windows of a recording are being decoded: look again after another period
        return;
    }
    if (!transcriber_.isLoaded()) {
        // Still loading (a slow first load): look again after another idle period.
        if (modelInstalled_()) {
            arm();
        }
        return;
    }
    transcriber_.unloadModel();
    if (release_) {
        release_();
    }
}

} // namespace quillo::app
