#include "app/Services/HeapTrim.hpp"

#include "app/State/AppState.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillo::app {

HeapTrim::HeapTrim(AppState& appState, std::chrono::milliseconds quietDelay,
                   std::function<void()> release, QObject* parent)
    : QObject(parent), appState_(appState), release_(std::move(release)) {
    quiet_.setSingleShot(true);
    quiet_.setInterval(quietDelay);
    connect(&quiet_, &QTimer::timeout, this, [this] { release_(); });
    connect(&appState_, &AppState::recordingStateChanged, this, &HeapTrim::recordingStateChanged);
}

void HeapTrim::releaseFreePages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void HeapTrim::recordingStateChanged() {
    const auto state = appState_.recordingState();
    if (state.isIdle() || state.isError()) {
        quiet_.start(); // from the last end: one trim after a quick run of dictations
    } else {
        quiet_.stop(); // never in the middle of a dictation
    }
}

} // namespace quillo::app
