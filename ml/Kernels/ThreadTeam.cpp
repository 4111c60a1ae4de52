/*
 * Runs a team's work items on the calling thread's OpenMP team; each thread takes every step-th
 * member, starting from its own thread number.
 */
#include "ml/Kernels/ThreadTeam.hpp"

#include <omp.h>

namespace quillo::ml {

void ThreadTeam::run(const std::function<void(int member)>& work) const {
    if (threads_ == 1) {
        work(0);
        return;
    }
#pragma omp parallel num_threads(threads_)
    {
        const int step = omp_get_num_threads();
        for (int member = omp_get_thread_num(); member < threads_; member += step) {
            work(member);
        }
    }
}

} // namespace quillo::ml
