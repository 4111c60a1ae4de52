#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillo::ml {

// A fixed team of threads for splitting one small job (a batch-1 layer) across cores. The
// calling thread takes the first share itself. A decoding loop hands out a job every few
// hundred microseconds, each taking about as long as waking a sleeping thread would, so between
// jobs the helpers (and the caller, for the helpers' shares) spin for a short while before they
// sleep on a condition variable: a busy team answers at once, an idle one costs nothing. One job
// at a time.
class ThreadTeam {
public:
    explicit ThreadTeam(int threads);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int size() const noexcept { return static_cast<int>(helpers_.size()) + 1; }

    // Calls work(member) for member 0 .. size() - 1, in parallel, and returns when all are done.
    void run(const std::function<void(int member)>& work);

private:
    void helperLoop(int member);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(int)>* work_ = nullptr; // set under mutex_ before generation_ moves
    std::atomic<std::size_t> generation_{0};         // moves (under mutex_) once per job
    std::atomic<int> pending_{0};                    // helpers still on the current job
    std::atomic<bool> stopping_{false};
};

} // namespace quillo::ml
