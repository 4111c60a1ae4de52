/*
 * Runs a capture stream whose handler stores each block's peak in a shared atomic, which level()
 * reads from any thread; stop() and the destructor end the stream and reset the level to 0.
 */
#include "app/Platform/Audio/MicrophoneLevelMeter.hpp"

#include "app/Platform/Audio/PulseCaptureStream.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::app {

MicrophoneLevelMeter::MicrophoneLevelMeter() : level_(std::make_shared<std::atomic<float>>(0.f)) {}

MicrophoneLevelMeter::~MicrophoneLevelMeter() {
    stop();
}

bool MicrophoneLevelMeter::start(const std::optional<std::string>& input) {
    // Restarting on the same running input keeps the current stream; a different input stops the
    // old one first.
    if (stream_ && input == input_) {
        return true;
    }
    stop();
    PulseCaptureDevices devices;
    auto stream = devices.openStream(input);
    if (!stream) {
        return false;
    }
    // The handler holds its own reference to the atomic rather than to this object.
    auto level = level_;
    const bool started = stream->start([level](std::span<const float> block, double) {
        float peak = 0;
        for (const float sample : block) {
            peak = std::max(peak, std::abs(sample));
        }
        // Clipped to 1: a sample of -1.3 records a level of 1.
        level->store(std::min(peak, 1.f), std::memory_order_relaxed);
    });
    // On failure the new stream is dropped, stream_ stays empty and the level stays 0 from the
    // stop above.
    if (!started) {
        return false;
    }
    stream_ = std::move(stream);
    input_ = input;
    return true;
}

void MicrophoneLevelMeter::stop() {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    level_->store(0, std::memory_order_relaxed);
}

} // namespace quillo::app
