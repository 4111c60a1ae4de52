/*
 * Runs posted tasks one at a time on a single named thread, with one mutex guarding the deque and
 * a condition variable waking the thread.
 */
#include "app/Services/Recording/SerialQueue.hpp"

#include <pthread.h>

#include <future>

namespace quillo::app {

// thread_ is the last member, so the mutex, condition and deque exist before the thread starts
// running.
SerialQueue::SerialQueue(std::string name)
    : thread_([this, threadName = std::move(name)] {
          // Thread names are limited to 15 characters.
          pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
          run();
      }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    // The promise lives in this frame until the task has set it. Called from the queue's own
    // thread, sync would wait on itself forever.
    std::promise<void> done;
    post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace quillo::app
