#include "ml/Kernels/ThreadTeam.hpp"

namespace quillo::ml {

ThreadTeam::ThreadTeam(int threads) {
    for (int member = 1; member < threads; ++member) {
        helpers_.emplace_back([this, member] { helperLoop(member); });
    }
}

ThreadTeam::~ThreadTeam() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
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
        std::lock_guard lock(mutex_);
        work_ = &work;
        pending_ = static_cast<int>(helpers_.size());
        ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
}

void ThreadTeam::helperLoop(int member) {
    std::size_t seen = 0;
    for (;;) {
        const std::function<void(int)>* work = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            work = work_;
        }
        (*work)(member);
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        finished_.notify_one();
    }
}

} // namespace quillo::ml
