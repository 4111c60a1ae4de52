#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quillo::app {

class AppState;

// Hands the allocator's free pages back to the system once a dictation is over. The C library
// keeps what a burst of work freed (a recording's blocks, the recogniser's buffers on its
// threads, a closed window's items and renderer) in its per-thread arenas, where the resident
// size counts it for the rest of the session; this gives those pages back when Quillo has
// nothing to do, a while after the dictation's end, so the paste and the clipboard's return
// never wait for it. Main thread only.
class HeapTrim : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultQuietDelay{1000};

    // `release` is what trimming does (releaseFreePages, unless a test counts the calls).
    explicit HeapTrim(AppState& appState, std::chrono::milliseconds quietDelay = defaultQuietDelay,
                      std::function<void()> release = &HeapTrim::releaseFreePages,
                      QObject* parent = nullptr);

    // Returns the free pages of every arena to the system now (a few milliseconds).
    static void releaseFreePages();

private:
    void recordingStateChanged();

    AppState& appState_;
    std::function<void()> release_;
    QTimer quiet_;
};

} // namespace quillo::app
