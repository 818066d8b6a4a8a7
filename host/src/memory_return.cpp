#include "memory_return.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace webconfigd {

namespace {

// Cuts come in bursts (many clients stalled together): one pass a little
// after the last request of a burst.
constexpr std::chrono::milliseconds kSettle{50};

class returner {
  public:
    ~returner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void request() {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = true;
        last_ = std::chrono::steady_clock::now();
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || wanted_; });
            if (stop_) return;
            // Until no request came for kSettle.
            while (!stop_ && std::chrono::steady_clock::now() - last_ < kSettle)
                wake_.wait_until(lock, last_ + kSettle);
            if (stop_) return;
            wanted_ = false;
            lock.unlock();
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;                         // guarded by mutex_
    bool stop_ = false;                           // guarded by mutex_
    std::chrono::steady_clock::time_point last_;  // guarded by mutex_
    std::thread thread_;                          // guarded by mutex_
};

}  // namespace

void return_freed_memory() {
    static returner r;
    r.request();
}

}  // namespace webconfigd
