#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quillo::app {

class AppState;
class LocalTranscriber;

// Gives the on-device model's memory back while Quillo is idle and brings it back at the next
// press. The model leaves memory once no dictation has run for the "unload_model_after_minutes"
// the user chose (never at 0), and the allocator's free pages go with it. A press while it is
// out starts loading at once, so the load runs while the user speaks and the transcription
// waits only for what is left of it. Main thread only.
class IdleModelUnloader : public QObject {
    Q_OBJECT

public:
    // `minute` is how long one minute of the setting lasts (tests make it short);
    // `modelInstalled` says whether there is a model to bring back; `release` is what gives the
    // free pages back (HeapTrim::releaseFreePages).
    IdleModelUnloader(AppState& appState, LocalTranscriber& transcriber,
                      std::chrono::milliseconds minute, std::function<bool()> modelInstalled,
                      std::function<void()> release, QObject* parent = nullptr);

    bool isArmed() const { return idle_.isActive(); }

private:
    void recordingStateChanged();
    void arm();
    void unload();

    AppState& appState_;
    LocalTranscriber& transcriber_;
    std::chrono::milliseconds minute_;
    std::function<bool()> modelInstalled_;
    std::function<void()> release_;
    QTimer idle_;
};

} // namespace quillo::app
