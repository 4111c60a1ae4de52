#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quillo::app {

class AudioCaptureStream;

// A live input level for the settings window: records an input while it runs and
// keeps the peak of the latest block. Nothing is stored. Main thread; the level is written on
// the capture thread and read anywhere.
class MicrophoneLevelMeter {
public:
    MicrophoneLevelMeter();
    ~MicrophoneLevelMeter();
    MicrophoneLevelMeter(const MicrophoneLevelMeter&) = delete;
    MicrophoneLevelMeter& operator=(const MicrophoneLevelMeter&) = delete;

    // Opens the named input (the default one when none is named) and starts measuring; false
    // when it cannot be recorded. A meter running on another input moves to this one.
    bool start(const std::optional<std::string>& input = std::nullopt);
    void stop();
    bool isRunning() const { return stream_ != nullptr; }
    const std::optional<std::string>& input() const { return input_; }

    // The peak of the latest block, 0 to 1; 0 when stopped.
    float level() const { return level_->load(std::memory_order_relaxed); }

private:
    std::unique_ptr<AudioCaptureStream> stream_;
    std::optional<std::string> input_;
    std::shared_ptr<std::atomic<float>> level_;
};

} // namespace quillo::app
