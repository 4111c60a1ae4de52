#pragma once

#include <functional>

namespace quillo::ml {

// A fixed number of threads for splitting one small job (a batch-1 layer) across cores: the
// calling thread's OpenMP team, the same pool the encoder's oneDNN primitives and loops run on.
// A decoding loop runs right after its window's encoder on the same thread, so it finds those
// threads awake (OpenMP keeps them spinning a while between regions) and no second pool
// competes with them for the cores. One job at a time per calling thread.
class ThreadTeam {
public:
    explicit ThreadTeam(int threads) : threads_(threads < 1 ? 1 : threads) {}

    int size() const noexcept { return threads_; }

    // Calls work(member) for member 0 .. size() - 1, in parallel, and returns when all are done
    // (members are shared out over the threads OpenMP gives, should it give fewer).
    void run(const std::function<void(int member)>& work) const;

private:
    int threads_;
};

} // namespace quillo::ml
