#pragma once

#include <atomic>
#include <memory>

namespace quillo::app {

class AudioCaptureStream;

// A live input level for the settings window: records the default input while it runs and
// keeps the peak of the latest block. Nothing is stored. Main thread; the level is written on
// the capture thread and read anywhere.
class MicrophoneLevelMeter {
public:
    MicrophoneLevelMeter();
    ~MicrophoneLevelMeter();
    MicrophoneLevelMeter(const MicrophoneLevelMeter&) = delete;
    MicrophoneLevelMeter& operator=(const MicrophoneLevelMeter&) = delete;

    // Opens the default input and starts measuring; false when no input can be recorded.
    bool start();
    void stop();
    bool isRunning() const { return stream_ != nullptr; }

    // The peak of the latest block, 0 to 1; 0 when stopped.
    float level() const { return level_->load(std::memory_order_relaxed); }

private:
    std::unique_ptr<AudioCaptureStream> stream_;
    std::shared_ptr<std::atomic<float>> level_;
};

} // namespace quillo::app
