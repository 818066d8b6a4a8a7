#pragma once
// A small pool of threads that runs the blocking work of client requests
// (the plug-in's execute) away from the event loops, and serial queues that
// keep the requests of one connection in order on that pool.
//
// A serial_queue runs its tasks one at a time and in the order they were
// pushed; different queues run at the same time on different pool threads,
// so one connection's slow request does not hold up another connection.
//
// Thread rules: every public operation may be called from any thread.
// Tasks must not call worker_pool::stop().

#include <boost/container/deque.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_annotations.h"

namespace webconfigd {

class worker_pool {
  public:
    explicit worker_pool(size_t threads);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Queues `task`; false (and the task is dropped) once stop() has begun.
    bool post(std::function<void()> task) EXCLUDES(mutex_);

    // Lets running tasks finish, drops the queued ones, joins the threads.
    // Idempotent.
    void stop() EXCLUDES(mutex_);

  private:
    void run() EXCLUDES(mutex_);

    cp::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

class serial_queue : public std::enable_shared_from_this<serial_queue> {
  public:
    // At most `capacity` tasks wait at a time (the running one not counted).
    serial_queue(worker_pool& pool, size_t capacity);

    // Queues `task` behind the earlier ones. False when the queue is closed
    // or full; the task is then dropped.
    bool push(std::function<void()> task) EXCLUDES(mutex_);

    // Drops the waiting tasks and refuses new ones; a running task finishes.
    void close() EXCLUDES(mutex_);

    // Called by a running task of this queue: once it returns, the queue
    // runs nothing more until resume(). Tasks may still be pushed meanwhile.
    void hold() EXCLUDES(mutex_);
    // Ends a hold: `first` runs next, before the tasks pushed meanwhile.
    // False (and `first` is dropped) when the queue was closed.
    bool resume(std::function<void()> first) EXCLUDES(mutex_);

    size_t pending() const EXCLUDES(mutex_);

  private:
    void drain() EXCLUDES(mutex_);
    // Hands a drain to the pool; false (and the waiting tasks dropped) when
    // the pool refuses it.
    bool schedule_drain() EXCLUDES(mutex_);

    worker_pool& pool_;
    const size_t capacity_;
    mutable cp::mutex mutex_;
    // Lets go of its blocks whenever it runs empty (drain()): every client
    // has a queue, and most of them are idle.
    boost::container::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    bool scheduled_ GUARDED_BY(mutex_) = false;  // a drain is queued or running
    bool closed_ GUARDED_BY(mutex_) = false;
    // Not held; held while the holding task still runs; held after it
    // returned (no drain is running or queued).
    enum { kFree, kHeldRunning, kHeldIdle } hold_ GUARDED_BY(mutex_) = kFree;
};

}  // namespace webconfigd
