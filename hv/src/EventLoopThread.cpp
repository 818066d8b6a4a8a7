// A thread that runs one event loop.

#include "hv/EventLoopThread.h"

#include <cassert>

namespace hv {

EventLoopThread::EventLoopThread(EventLoopPtr loop)
    : loop_(loop ? std::move(loop) : std::make_shared<EventLoop>()) {}

EventLoopThread::~EventLoopThread() {
    stop(true);
}

void EventLoopThread::start(bool wait_thread_started, Functor pre, Functor post) {
    if (thread_.joinable()) {
        if (loop_->isRunning()) return;
        // A thread from an earlier start() that has ended or is ending.
        if (thread_.get_id() == std::this_thread::get_id()) return;
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = false;
    }
    thread_ = std::thread(&EventLoopThread::threadProc, this, std::move(pre), std::move(post));
    if (wait_thread_started) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return started_; });
    }
}

void EventLoopThread::threadProc(Functor pre, Functor post) {
    loop_->queueInLoop([this, pre = std::move(pre)]() {
        if (pre) pre();
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        cond_.notify_all();
    });
    loop_->run();
    {
        // A stop() before the loop got going: release a waiting start().
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        cond_.notify_all();
    }
    if (post) post();
}

void EventLoopThread::stop(bool wait_thread_stopped) {
    if (!thread_.joinable()) return;
    loop_->stop();
    if (wait_thread_stopped) join();
}

void EventLoopThread::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Called from the loop thread itself: cannot wait for ourselves.
        thread_.detach();
        return;
    }
    thread_.join();
}

bool EventLoopThread::isRunning() const {
    return loop_->isRunning();
}

}  // namespace hv
