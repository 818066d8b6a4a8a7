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
        cp::lock_guard lock(mutex_);
        started_ = false;
    }
    thread_ = std::thread(&EventLoopThread::threadProc, this, std::move(pre), std::move(post));
    if (wait_thread_started) {
        cp::unique_lock lock(mutex_);
        while (!started_) cond_.wait(lock.native());
    }
}

void EventLoopThread::threadProc(Functor pre, const Functor& post) {
    loop_->queueInLoop([this, pre = std::move(pre)]() {
        if (pre) pre();
        cp::lock_guard lock(mutex_);
        started_ = true;
        cond_.notify_all();
    });
    loop_->run();
    {
        // A stop() before the loop got going: release a waiting start().
        cp::lock_guard lock(mutex_);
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
