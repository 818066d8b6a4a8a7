#pragma once
// hv::EventLoopThread: a thread that runs one EventLoop.
//
// Thread rules: start(), stop() and the destructor from the owning thread
// (not from the loop thread itself); loop() and isRunning() any thread.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hv/EventLoop.h"
#include "thread_annotations.h"

namespace hv {

class EventLoopThread {
  public:
    // Runs `loop`, or a loop of its own when none is given.
    explicit EventLoopThread(EventLoopPtr loop = nullptr);
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    const EventLoopPtr& loop() const { return loop_; }

    // Starts the thread. `pre` runs on the loop thread as the loop's first
    // task, `post` on that thread after the loop has returned. With
    // wait_thread_started, returns once the loop is running (after `pre`).
    void start(bool wait_thread_started = true, Functor pre = Functor(), Functor post = Functor());
    // Stops the loop; with wait_thread_stopped, also joins the thread.
    void stop(bool wait_thread_stopped = false);
    // Waits for the thread to end (after stop()).
    void join();

    bool isRunning() const;

  private:
    void threadProc(Functor pre, const Functor& post);

    EventLoopPtr loop_;
    std::thread thread_;
    cp::mutex mutex_;
    std::condition_variable cond_;
    bool started_ GUARDED_BY(mutex_) = false;
};

}  // namespace hv
