/*
 * Captures audio as mono 32-bit float samples through a PulseAudio threaded mainloop shared via
 * PulseConnection. open() connects a corked record stream, waits for it to become ready and reads
 * the rate the source imposed. start() flushes and uncorks. The read callback then drains
 * fragments into a fixed 4096-frame block and hands each full block to the handler. stop() corks,
 * drains what is left and delivers the short tail. Every entry point takes the connection's lock.
 * PulseCaptureDevices answers its queries through the shared connection.
 */
#include "app/Platform/Audio/PulseCaptureStream.hpp"

#include "app/Platform/Audio/BuiltInMicrophone.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace quillo::app {
namespace {

// Small fragments so the first audio arrives a few ms after the start; blocks are assembled
// here.
constexpr std::uint32_t fragmentFrames = 512;

// A stream operation's answer (cork, flush), waited for on the caller's thread.
struct CorkRequest {
    // Also used for the flush, whose callback has the same shape.
    pa_threaded_mainloop* mainloop;
    bool succeeded = false;
};

void onCorked(pa_stream* /*stream*/, int success, void* userdata) {
    auto* request = static_cast<CorkRequest*>(userdata);
    request->succeeded = success != 0;
    // Wakes the thread blocked on the mainloop, which then reads `succeeded`.
    pa_threaded_mainloop_signal(request->mainloop, 0);
}

} // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)), block_(blockFrames) {}

std::unique_ptr<PulseCaptureStream>
PulseCaptureStream::open(std::shared_ptr<PulseConnection> connection,
                         const std::optional<std::string>& source) {
    // Built with new because the constructor is private.
    std::unique_ptr<PulseCaptureStream> capture(new PulseCaptureStream(std::move(connection)));
    // The lock is held for the whole setup; pa_threaded_mainloop_wait releases it while waiting.
    PulseConnection::Lock lock(*capture->connection_);
    // The rate is a placeholder: FIX_RATE makes the stream take the source's own rate.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_channel_map mono;
    pa_channel_map_init_mono(&mono);
    capture->stream_ = pa_stream_new(capture->connection_->context(), "Dictation", &spec, &mono);
    if (capture->stream_ == nullptr) {
        return nullptr;
    }
    // Callbacks get the raw object pointer; the destructor clears them before releasing the
    // stream.
    pa_stream_set_state_callback(capture->stream_, onStateChange, capture.get());
    pa_stream_set_read_callback(capture->stream_, onRead, capture.get());
    pa_buffer_attr attributes{};
    // -1 lets the server choose the maximum buffer length.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 512 frames of 4 bytes is 2048 bytes, about 10.7 ms at 48 kHz.
    attributes.fragsize = fragmentFrames * sizeof(float);
    // START_CORKED keeps the stream connected but silent until start(). ADJUST_LATENCY makes the
    // server size its latency to fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_FIX_RATE |
                                                      PA_STREAM_ADJUST_LATENCY);
    // A null device name records from the server's default source.
    if (pa_stream_connect_record(capture->stream_, source ? source->c_str() : nullptr, &attributes,
                                 flags) < 0) {
        return nullptr;
    }
    // Each state change signals the mainloop, which wakes this wait. A failed or terminated stream
    // returns null, and the unique_ptr's destructor tears it down.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(capture->stream_);
        if (state == PA_STREAM_READY) {
            break;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            return nullptr;
        }
        pa_threaded_mainloop_wait(capture->connection_->mainloop());
    }
    const pa_sample_spec* actual = pa_stream_get_sample_spec(capture->stream_);
    if (actual == nullptr || actual->rate == 0) {
        return nullptr;
    }
    capture->sampleRate_ = actual->rate;
    return capture;
}

PulseCaptureStream::~PulseCaptureStream() {
    if (stream_ == nullptr) {
        return;
    }
    PulseConnection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // Only a stream that is still connected is disconnected; a failed one is only released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
}

bool PulseCaptureStream::start(AudioBlockHandler handler) {
    PulseConnection::Lock lock(*connection_);
    // A stream that the server ended after open refuses to start.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return false;
    }
    handler_ = std::move(handler);
    filled_ = 0;
    CorkRequest flushed{connection_->mainloop()};
    // The flush discards anything buffered before this start, so the first block begins now; its
    // result is not checked.
    connection_->await(pa_stream_flush(stream_, onCorked, &flushed));
    // If uncorking fails the handler is cleared, which makes a later stop() do nothing.
    if (!setCorked(false)) {
        handler_ = nullptr;
        return false;
    }
    return true;
}

void PulseCaptureStream::stop() {
    PulseConnection::Lock lock(*connection_);
    if (!handler_) {
        return;
    }
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        // Corking stops new audio, then drain pulls every fragment already buffered through to the
        // handler.
        setCorked(true);
        drain();
    }
    // The tail is shorter than 4096 frames; the block is emptied for the next start.
    if (filled_ > 0) {
        handler_(std::span<const float>(block_.data(), filled_), sampleRate_);
        filled_ = 0;
    }
    // After this, read callbacks still drop data but deliver none.
    handler_ = nullptr;
}

bool PulseCaptureStream::setCorked(bool corked) {
    CorkRequest request{connection_->mainloop()};
    // A false await means no answer arrived, so request.succeeded is not trusted.
    if (!connection_->await(pa_stream_cork(stream_, corked ? 1 : 0, onCorked, &request))) {
        return false;
    }
    return request.succeeded;
}

void PulseCaptureStream::onRead(pa_stream* /*stream*/, std::size_t /*bytes*/, void* userdata) {
    // Called on the mainloop thread, which holds the lock during callbacks, so drain needs no
    // locking of its own.
    static_cast<PulseCaptureStream*>(userdata)->drain();
}

void PulseCaptureStream::onStateChange(pa_stream* /*stream*/, void* userdata) {
    auto* capture = static_cast<PulseCaptureStream*>(userdata);
    pa_threaded_mainloop_signal(capture->connection_->mainloop(), 0);
}

void PulseCaptureStream::drain() {
    // Loops until the buffer is empty, since one callback can cover several fragments.
    while (pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        // Data is dropped even with no handler, so a stopped stream does not pile up in the
        // buffer.
        if (handler_) {
            const std::size_t count = bytes / sizeof(float);
            if (data != nullptr) {
                append(static_cast<const float*>(data), count);
            } else {
                // A hole in the stream: keep the timeline with silence.
                const std::vector<float> silence(count, 0.0f);
                append(silence.data(), count);
            }
        }
        pa_stream_drop(stream_);
    }
}

void PulseCaptureStream::append(const float* samples, std::size_t count) {
    while (count > 0) {
        // Fills the block across fragment boundaries: with 4000 filled and 512 arriving, 96
        // complete a block that is delivered, and 416 start the next one.
        const std::size_t taken = std::min(count, block_.size() - filled_);
        std::copy_n(samples, taken, block_.begin() + static_cast<std::ptrdiff_t>(filled_));
        filled_ += taken;
        samples += taken;
        count -= taken;
        if (filled_ == block_.size()) {
            handler_(std::span<const float>(block_), sampleRate_);
            filled_ = 0;
        }
    }
}

bool PulseCaptureDevices::hasPermission() {
    const auto connection = PulseConnection::shared();
    // Only an accessDenied failure counts as refusal; no server, or any other error, still reports
    // permission.
    return connection || connection.error() != PulseConnectionError::accessDenied;
}

std::unique_ptr<AudioCaptureStream>
PulseCaptureDevices::openStream(const std::optional<std::string>& input) {
    auto connection = PulseConnection::shared();
    if (!connection) {
        return nullptr;
    }
    return PulseCaptureStream::open(*connection, input);
}

std::optional<std::string> PulseCaptureDevices::defaultInput() {
    auto connection = PulseConnection::shared();
    if (!connection) {
        return std::nullopt;
    }
    return (*connection)->defaultSourceName();
}

std::optional<std::string> PulseCaptureDevices::builtInInput() {
    auto connection = PulseConnection::shared();
    if (!connection) {
        return std::nullopt;
    }
    // The vendor word is read once per process and reused for later lookups.
    static const std::string vendor = readMachineVendorWord();
    const auto sources = (*connection)->sources();
    return findBuiltInMicrophone(sources, vendor);
}

} // namespace quillo::app
