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
        cp::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void worker_pool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        cp::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // `dropped` is destroyed here, outside the lock: a task's captures may
    // own objects whose destructors post again (and are refused).
}

void worker_pool::run() {
    for (;;) {
        std::function<void()> task;
        {
            cp::unique_lock lock(mutex_);
            while (!stopping_ && tasks_.empty()) wake_.wait(lock.native());
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

serial_queue::serial_queue(worker_pool& pool, size_t capacity) : pool_(pool), capacity_(capacity) {}

bool serial_queue::push(std::function<void()> task) {
    {
        cp::lock_guard lock(mutex_);
        if (closed_ || tasks_.size() >= capacity_) return false;
        tasks_.push_back(std::move(task));
        if (scheduled_) return true;
        scheduled_ = true;
    }
    return schedule_drain();
}

void serial_queue::close() {
    boost::container::deque<std::function<void()>> dropped;
    cp::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
}

void serial_queue::hold() {
    cp::lock_guard lock(mutex_);
    hold_ = kHeldRunning;
}

bool serial_queue::resume(std::function<void()> first) {
    {
        cp::lock_guard lock(mutex_);
        const bool idle = hold_ == kHeldIdle;
        hold_ = kFree;
        if (closed_) return false;
        tasks_.push_front(std::move(first));
        // Resumed before the holding task returned: its drain goes on.
        if (!idle) return true;
        // While held, scheduled_ stayed true so that pushes did not start a
        // drain; the drain starts here.
    }
    return schedule_drain();
}

size_t serial_queue::pending() const {
    cp::lock_guard lock(mutex_);
    return tasks_.size();
}

// Runs one task, then hands the rest back to the pool behind the other
// queues' work, so a connection with many requests cannot starve the others.
void serial_queue::drain() {
    std::function<void()> task;
    {
        cp::lock_guard lock(mutex_);
        if (tasks_.empty()) {
            scheduled_ = false;
            return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    {
        cp::lock_guard lock(mutex_);
        if (hold_ == kHeldRunning) {  // resume() starts the next drain; scheduled_ stays set
            hold_ = kHeldIdle;
            return;
        }
        if (tasks_.empty()) {
            scheduled_ = false;
            tasks_.shrink_to_fit();
            return;
        }
    }
    schedule_drain();
}

bool serial_queue::schedule_drain() {
    if (pool_.post([self = shared_from_this()] { self->drain(); })) return true;
    // The pool is stopping: what waits here will never run.
    cp::lock_guard lock(mutex_);
    scheduled_ = false;
    tasks_.clear();
    return false;
}

}  // namespace webconfigd
