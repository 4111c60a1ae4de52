#pragma once

namespace quillo::app {

// A window that shows the dictation's progress (the floating capsule, or the band at the top
// edge in notch mode). It draws AppState; the session controller only shows and hides it.
class RecordingIndicator {
public:
    virtual ~RecordingIndicator() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;
};

} // namespace quillo::app
