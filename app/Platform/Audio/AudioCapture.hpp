#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quillo::app {

// Receives captured audio: mono 32-bit float blocks of `AudioCaptureStream::blockFrames`
// frames (the last block of a capture may be shorter), on the capture thread.
using AudioBlockHandler = std::function<void(std::span<const float> block, double sampleRate)>;

// One capture stream on one input, created idle ("warm") so that starting it is immediate.
class AudioCaptureStream {
public:
    static constexpr std::size_t blockFrames = 4096;

    virtual ~AudioCaptureStream() = default;

    // The input's own rate; the stream delivers audio at this rate.
    virtual double sampleRate() const = 0;
    // Starts delivering blocks to `handler`; false when the stream cannot run (its input
    // vanished, the server went away).
    virtual bool start(AudioBlockHandler handler) = 0;
    // Stops delivering: every frame captured so far has reached the handler when this returns
    // (the tail as a short block), and the handler is never called again.
    virtual void stop() = 0;
};

// The capture side of the sound system: its inputs and new streams on them.
class AudioCaptureDevices {
public:
    virtual ~AudioCaptureDevices() = default;

    // Whether the sound system lets Quillo record at all (it refused this client when false).
    virtual bool hasPermission() = 0;
    // A warm stream on the named input, or on the default input when none is named; nothing
    // when no input can be opened or it reports no usable rate.
    virtual std::unique_ptr<AudioCaptureStream>
    openStream(const std::optional<std::string>& input) = 0;
    virtual std::optional<std::string> defaultInput() = 0;
    // The first built-in microphone in the device list, if any.
    virtual std::optional<std::string> builtInInput() = 0;
};

} // namespace quillo::app
