#include "delay_line.h"

namespace webconfigd {

delay_line::delay_line() : thread_([this] { run(); }) {}

delay_line::~delay_line() {
    stop();
}

bool delay_line::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        cp::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake_.notify_one();
    return true;
}

void delay_line::stop() {
    decltype(tasks_) dropped;
    {
        cp::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // `dropped` is destroyed here, outside the lock.
}

size_t delay_line::waiting() const {
    cp::lock_guard lock(mutex_);
    return tasks_.size();
}

void delay_line::run() {
    cp::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            wake_.wait(lock.native());
            continue;
        }
        const auto first = tasks_.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            wake_.wait_until(lock.native(), first->first);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        task = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

}  // namespace webconfigd
