#pragma once

#include "app/Platform/Audio/AudioCapture.hpp"
#include "app/Platform/Audio/PulseConnection.hpp"

#include <vector>

struct pa_stream;

namespace quillo::app {

// A PulseAudio record stream: 32-bit float mono at the source's own rate, connected corked so
// that the server has everything set up and starting is one uncork. Audio arrives in small
// fragments on the connection's event thread and is handed on in blocks of `blockFrames`.
class PulseCaptureStream final : public AudioCaptureStream {
public:
    static std::unique_ptr<PulseCaptureStream> open(std::shared_ptr<PulseConnection> connection,
                                                    const std::optional<std::string>& source);
    ~PulseCaptureStream() override;
    PulseCaptureStream(const PulseCaptureStream&) = delete;
    PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

    double sampleRate() const override { return sampleRate_; }
    bool start(AudioBlockHandler handler) override;
    void stop() override;

private:
    explicit PulseCaptureStream(std::shared_ptr<PulseConnection> connection);
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
    static void onStateChange(pa_stream* stream, void* userdata);
    bool setCorked(bool corked); // lock held
    void drain();                // lock held: hands every readable fragment on
    void append(const float* samples, std::size_t count);

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    double sampleRate_ = 0;
    // Touched only with the connection's lock held (the event thread holds it in callbacks).
    AudioBlockHandler handler_;
    std::vector<float> block_;
    std::size_t filled_ = 0;
};

// The PulseAudio sources as Quillo's capture devices.
class PulseCaptureDevices final : public AudioCaptureDevices {
public:
    bool hasPermission() override;
    std::unique_ptr<AudioCaptureStream>
    openStream(const std::optional<std::string>& input) override;
    std::optional<std::string> defaultInput() override;
    std::optional<std::string> builtInInput() override;
};

} // namespace quillo::app
