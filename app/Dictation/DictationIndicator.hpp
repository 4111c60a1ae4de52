#pragma once

namespace quillo::app {

struct DictationServices;

// The one indicator a dictation shows: the band at the top edge in notch mode, else the
// floating capsule. Main thread only.
class DictationIndicator {
public:
    explicit DictationIndicator(const DictationServices& services) : services_(services) {}

    void show();
    void hide();
    // The notch-mode setting changed: an indicator that is up gives way to the other one.
    void switchIfShown();

private:
    const DictationServices& services_;
};

} // namespace quillo::app
