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
// calling thread takes the first share itself; helpers wait on a condition variable between
// jobs, so an idle team costs nothing. One job at a time.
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
    const std::function<void(int)>* work_ = nullptr;
    std::size_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
};

} // namespace quillo::ml
