#pragma once

#include <QObject>

#include <functional>

namespace quillo::app {

// Whether some program is producing sound right now: a PulseAudio playback stream that is not
// corked (paused). Asked off the main thread; `done` runs on `context`'s thread unless
// `context` is gone by then. No sound server counts as silence.
void queryAudioOutputActive(QObject* context, std::function<void(bool)> done);

} // namespace quillo::app
