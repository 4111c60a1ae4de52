/*
 * Connects a producer-side ProgressEmitter to consumer-side ProgressStream handles through a
 * shared ProgressChannel, which is a mutex-guarded queue of doubles with an end flag and an
 * optional failure. The emitter's State owns the current channel and replaces it as soon as it
 * ends. endSession replaces it when the producer finishes or fails, and the channel's termination
 * handler calls resetAfter when a consumer cancels. The State mutex is always taken before a
 * channel's mutex. Producer-side ends never invoke the handler, because resetAfter locks the State
 * mutex that those callers already hold.
 */
#include "speech/ASR/ProgressEmitter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillo::speech {

// The shared buffer behind one stream: values in order, then the end (with or without failure).
class ProgressChannel {
public:
    using TerminationHandler = std::function<void(const ProgressChannel*)>;

    void setTerminationHandler(TerminationHandler handler) {
        std::lock_guard lock(mutex_);
        onTermination_ = std::move(handler);
    }

    void yield(double value) {
        {
            std::lock_guard lock(mutex_);
            // Values arriving after the end are dropped without notice.
            if (ended_) {
                return;
            }
            values_.push_back(value);
        }
        changed_.notify_all();
    }

    // Ends the stream once; the termination handler runs outside every lock of ours.
    void finish(std::optional<ProgressFailure> failure, bool notifyHandler = true) {
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            failure_ = std::move(failure);
            if (notifyHandler) {
                // The handler is cleared even when it is not notified, so it can never run later.
                handler = std::move(onTermination_);
            }
            onTermination_ = nullptr;
        }
        changed_.notify_all();
        if (handler) {
            handler(this);
        }
    }

    template <typename Wait>
    std::optional<double> take(Wait wait) {
        std::unique_lock lock(mutex_);
        // The predicate makes spurious wakeups go back to waiting. Values still buffered after the
        // end are delivered before nothing is returned.
        wait(lock, [this] { return !values_.empty() || ended_; });
        // A timed wait can also return here with the predicate still false, meaning the time ran
        // out.
        if (values_.empty()) {
            return std::nullopt;
        }
        const double value = values_.front();
        values_.pop_front();
        return value;
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    std::optional<ProgressFailure> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool ended_ = false;
    std::optional<ProgressFailure> failure_;
    TerminationHandler onTermination_;

    friend class ProgressStream;
};

ProgressStream::ProgressStream(std::shared_ptr<ProgressChannel> channel)
    : channel_(std::move(channel)) {}

std::optional<double> ProgressStream::next() const {
    // Reaches changed_ as a friend of the channel. The untimed wait returns only with a value or
    // an ended stream.
    return channel_->take([this](auto& lock, auto ready) { channel_->changed_.wait(lock, ready); });
}

std::optional<double> ProgressStream::next(std::chrono::nanoseconds timeout) const {
    return channel_->take([this, timeout](auto& lock, auto ready) {
        channel_->changed_.wait_for(lock, timeout, ready);
    });
}

bool ProgressStream::ended() const {
    return channel_->ended();
}

std::optional<ProgressFailure> ProgressStream::failure() const {
    return channel_->failure();
}

void ProgressStream::cancel() const {
    // This finish notifies the handler, so the emitter's resetAfter opens the next session.
    channel_->finish(std::nullopt);
}

struct ProgressEmitter::State : std::enable_shared_from_this<ProgressEmitter::State> {
    mutable std::mutex mutex;
    std::shared_ptr<ProgressChannel> channel; // the producing end and the stream, together
    bool isActive = false;

    // Callers hold `mutex`.
    std::shared_ptr<ProgressChannel> startSession() {
        channel = std::make_shared<ProgressChannel>();
        isActive = true;
        // The handler holds only a weak pointer, so a channel does not keep State alive. Once
        // State is gone, a cancel just ends the stream. weak_from_this needs State to be owned by
        // a shared_ptr, which the constructor's make_shared provides.
        std::weak_ptr<State> weakSelf = weak_from_this();
        channel->setTerminationHandler([weakSelf](const ProgressChannel* ended) {
            if (auto self = weakSelf.lock()) {
                self->resetAfter(ended);
            }
        });
        // Every new stream starts with 0.0 already buffered.
        channel->yield(0.0);
        return channel;
    }

    // A stream ended on the consumer's side: open the next session unless one already replaced
    // it.
    void resetAfter(const ProgressChannel* ended) {
        std::lock_guard lock(mutex);
        // A cancel on an older stream that was already replaced changes nothing.
        if (channel.get() == ended) {
            channel.reset();
            isActive = false;
            startSession();
        }
    }

    // Ends the current stream from the producer's side and opens the next session.
    void endSession(std::optional<ProgressFailure> failure) {
        auto ending = std::move(channel);
        isActive = false;
        // The handler is skipped because resetAfter would lock the mutex this caller already
        // holds, and startSession runs right after instead.
        ending->finish(std::move(failure), /*notifyHandler=*/false);
        startSession();
    }
};

ProgressEmitter::ProgressEmitter() : state_(std::make_shared<State>()) {}

// A consumer still waiting on the last stream must not wait forever.
ProgressEmitter::~ProgressEmitter() {
    std::lock_guard lock(state_->mutex);
    if (state_->channel) {
        // The handler is skipped because this destructor holds the State mutex. The waiting
        // consumer is still woken by finish.
        state_->channel->finish(std::nullopt, /*notifyHandler=*/false);
    }
}

ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard lock(state_->mutex);
    return ProgressStream(state_->channel ? state_->channel : state_->startSession());
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(state_->mutex);
    if (state_->isActive && state_->channel) {
        // NaN counts as no progress.
        state_->channel->yield(progress > 0.0 ? std::min(progress, 1.0) : 0.0);
    }
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(state_->mutex);
    if (!state_->isActive || !state_->channel) {
        if (!state_->channel) {
            state_->startSession();
        }
        return;
    }
    // 1.0 is queued before the end, so a consumer always reads completion as the last value.
    state_->channel->yield(1.0);
    state_->endSession(std::nullopt);
}

void ProgressEmitter::failSession(ProgressFailure failure) {
    std::lock_guard lock(state_->mutex);
    // Unlike finishSession, there is no isActive check, so any current stream ends with the
    // failure.
    if (state_->channel) {
        state_->endSession(std::move(failure));
    }
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(state_->mutex);
    return state_->isActive;
}

} // namespace quillo::speech
