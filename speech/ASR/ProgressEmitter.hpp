#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace quillo::speech {

// Why a progress stream ended early: the description of the error that failed the session.
struct ProgressFailure {
    std::string description;
};

class ProgressChannel;

// The consumer's end of one progress session: fractions in [0, 1], unbounded buffering, ending
// normally or with a failure. A handle: copies see the same stream. Safe to use from any thread.
class ProgressStream {
public:
    explicit ProgressStream(std::shared_ptr<ProgressChannel> channel);

    // Blocks until the next value, or returns nothing once the stream has ended and is drained.
    std::optional<double> next() const;
    // The same with a time limit; nothing also when the time ran out (then `ended()` is false).
    std::optional<double> next(std::chrono::nanoseconds timeout) const;
    // True once the stream has ended (its remaining buffered values may still be read).
    bool ended() const;
    // The failure the stream ended with, if it ended with one.
    std::optional<ProgressFailure> failure() const;
    // The consumer stops listening: the stream ends and the emitter prepares the next session.
    void cancel() const;

    bool operator==(const ProgressStream& other) const { return channel_ == other.channel_; }

    // Range-for over the values until the stream ends.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = double;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit Iterator(const ProgressStream* stream) : stream_(stream) { advance(); }
        double operator*() const { return *current_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return !current_; }

    private:
        void advance() { current_ = stream_->next(); }

        const ProgressStream* stream_ = nullptr;
        std::optional<double> current_;
    };
    Iterator begin() const { return Iterator(this); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::shared_ptr<ProgressChannel> channel_;
};

// Publishes the progress of long transcriptions, one session (one stream) per transcription.
// Every session's stream starts with 0.0; when a session ends (finished, failed, or its consumer
// cancelled), the next session is opened at once, so a fresh stream is always ready to fetch.
// All operations are safe to call from any thread. Destroying the emitter ends the open stream.
class ProgressEmitter {
public:
    ProgressEmitter();
    ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The current session's stream, opening a session first when there is none.
    ProgressStream ensureSession();
    ProgressStream currentStream() { return ensureSession(); }

    // Delivers the value clamped to [0, 1] while a session is active.
    void report(double progress);
    // Delivers 1.0 and ends the stream; without an active session only makes sure one exists.
    void finishSession();
    // Ends the current stream with the failure.
    void failSession(ProgressFailure failure);

    bool isActive() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quillo::speech
