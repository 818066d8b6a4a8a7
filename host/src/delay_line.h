#pragma once
// delay_line: runs small tasks once their moment has come, on one thread of
// its own, so that waiting for that moment holds no worker thread. Used to
// answer throttled logins late without blocking anyone.
//
// Tasks must be short (they hand work on, e.g. to a serial_queue). Tasks
// still waiting when stop() runs are dropped unrun (destroyed).
//
// Thread rules: any thread; stop() and the destructor not from a task.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "thread_annotations.h"

namespace webconfigd {

class delay_line {
  public:
    delay_line();
    ~delay_line();
    delay_line(const delay_line&) = delete;
    delay_line& operator=(const delay_line&) = delete;

    // False (the task is dropped) once stop() has begun.
    bool post_after(std::chrono::milliseconds delay, std::function<void()> task);
    void stop();
    size_t waiting() const;

  private:
    void run();

    mutable cp::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_
        GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace webconfigd
