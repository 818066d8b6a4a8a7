/*
 * Runs posted tasks on a fixed set of threads and layers ordered queues on top. A serial_queue
 * holds its own tasks and posts to the pool merely a drain() call, which runs one task and posts
 * itself again while more wait. The flag scheduled_ keeps a queue to one drain at a time, and that
 * is what gives the ordering.
 */
#include "worker_pool.h"

#include <cassert>

namespace webconfigd {

worker_pool::worker_pool(size_t threads) {
    assert(threads > 0);
    threads_.reserve(threads);
    // Threads start running while the vector is still being filled, so run() must not touch
    // threads_.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

worker_pool::~worker_pool() {
    stop();
}

bool worker_pool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock that stop() sets the flag under, so no task can slip in after the
        // queue has been emptied.
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void worker_pool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        // The joinable test lets a later stop(), such as the destructor's, pass over threads
        // already joined.
        if (t.joinable()) t.join();
    }
    // `dropped` is destroyed here, outside the lock: a task's captures may
    // own objects whose destructors post again (and are refused).
}

void worker_pool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so other threads can fetch work and the task itself may post.
        task();
    }
}

serial_queue::serial_queue(worker_pool& pool, size_t capacity) : pool_(pool), capacity_(capacity) {}

bool serial_queue::push(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || tasks_.size() >= capacity_) return false;
        tasks_.push_back(std::move(task));
        // The drain already queued or running will reach this task.
        if (scheduled_) return true;
        scheduled_ = true;
    }
    // The captured pointer keeps the queue alive until the drain has run; the queue must therefore
    // be owned by a shared_ptr.
    if (!pool_.post([self = shared_from_this()] { self->drain(); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled_ = false;
        tasks_.clear();
        return false;
    }
    return true;
}

void serial_queue::close() {
    // Declared before the lock so that it is destroyed after the unlock; task destructors then run
    // without the mutex held.
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
}

size_t serial_queue::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

// Runs one task, then hands the rest back to the pool behind the other
// queues' work, so a connection with many requests cannot starve the others.
void serial_queue::drain() {
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Happens when close() emptied the queue after this drain was posted.
        if (tasks_.empty()) {
            scheduled_ = false;
            return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // scheduled_ stays true meanwhile, so a push from another thread just appends and cannot start
    // a second drain.
    task();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) {
            scheduled_ = false;
            return;
        }
    }
    // On one thread, with a1 and a2 in one queue and b1 in another, pushed in that order, the
    // tasks run as a1, b1, a2.
    if (!pool_.post([self = shared_from_this()] { self->drain(); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled_ = false;
        tasks_.clear();
    }
}

}  // namespace webconfigd
