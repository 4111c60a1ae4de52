#include "ml/Kernels/ThreadTeam.hpp"

#include <immintrin.h>

#include <chrono>

namespace quillo::ml {
namespace {

// How long a thread spins for the next job, or the caller for the helpers' shares, before it
// sleeps: longer than the gaps inside a decoding step, short enough not to matter when idle.
constexpr auto kSpinFor = std::chrono::microseconds(200);

// Spins until done() or kSpinFor has passed; whether done() was seen.
template <typename Done>
bool spinUntil(const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinFor;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
    }
}

} // namespace

ThreadTeam::ThreadTeam(int threads) {
    for (int member = 1; member < threads; ++member) {
        helpers_.emplace_back([this, member] { helperLoop(member); });
    }
}

ThreadTeam::~ThreadTeam() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
}

void ThreadTeam::run(const std::function<void(int member)>& work) {
    if (helpers_.empty()) {
        work(0);
        return;
    }
    {
        // Under the lock, so a helper checking before it sleeps cannot miss the new job.
        std::lock_guard lock(mutex_);
        work_ = &work;
        pending_.store(static_cast<int>(helpers_.size()), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    work(0);
    const auto finished = [this] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!spinUntil(finished)) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, finished);
    }
}

void ThreadTeam::helperLoop(int member) {
    std::size_t seen = 0;
    const auto called = [&] {
        return stopping_.load(std::memory_order_acquire) ||
               generation_.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
        if (!spinUntil(called)) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, called);
        }
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        const std::function<void(int)>* work = nullptr;
        {
            std::lock_guard lock(mutex_);
            seen = generation_.load(std::memory_order_relaxed);
            work = work_;
        }
        (*work)(member);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Through the lock: a caller that found work pending and is going to sleep holds
            // it until it waits, so this cannot slip in between.
            std::lock_guard lock(mutex_);
            finished_.notify_one();
        }
    }
}

} // namespace quillo::ml
