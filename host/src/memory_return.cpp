#include "memory_return.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread_annotations.h"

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
            cp::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void request() {
        cp::lock_guard lock(mutex_);
        wanted_ = true;
        last_ = std::chrono::steady_clock::now();
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

  private:
    void run() {
        cp::unique_lock lock(mutex_);
        for (;;) {
            while (!stop_ && !wanted_) wake_.wait(lock.native());
            if (stop_) return;
            // Until no request came for kSettle.
            while (!stop_ && std::chrono::steady_clock::now() - last_ < kSettle)
                wake_.wait_until(lock.native(), last_ + kSettle);
            if (stop_) return;
            wanted_ = false;
            lock.unlock();
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
            lock.lock();
        }
    }

    cp::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point last_ GUARDED_BY(mutex_);
    std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace

void return_freed_memory() {
    static returner r;
    r.request();
}

}  // namespace webconfigd
