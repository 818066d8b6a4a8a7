// Event loop on a Boost.Asio io_context: queued functions, timers.

#include "hv/EventLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "hv/hlog.h"
#include "thread_annotations.h"
#include "write_batch.h"

namespace hv {

namespace {

// Runs queued functions and timer callbacks one at a time on the thread that calls run(), until
// stop() ends it. Work from other threads enters through queueInLoop(), and the calls that kill or
// reset timers take the same road, because the timer map has no lock. Each timer goes round a
// cycle of arm(), fire() and arm() again until its calls are used up or it is killed. A mutex
// orders run() against stop(), so a stop is not lost whichever comes first.
thread_local EventLoop* t_current_loop = nullptr;

struct Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    TimerCallback cb;
    std::chrono::milliseconds period{0};
    uint32_t repeat = INFINITE;  // calls left; INFINITE: no end
    bool killed = false;
};

}  // namespace

struct EventLoop::Impl {
    boost::asio::io_context io{1};
    cp::mutex run_mutex;
    bool running GUARDED_BY(run_mutex) = false;
    bool stop_requested GUARDED_BY(run_mutex) = false;
    std::atomic<bool> running_flag{false};
    std::atomic<std::thread::id> loop_thread{std::this_thread::get_id()};
    std::atomic<long> tid{0};
    std::atomic<TimerID> next_timer_id{1};
    // Loop thread only.
    std::unordered_map<TimerID, std::shared_ptr<Timer>> timers;

    void arm(const std::shared_ptr<Timer>& t, TimerID id) {
        // Steps from the previous expiry, not from now, so callback time adds no drift. With a
        // period of 100 ms, a callback that runs from 100 to 350 is followed at once by the calls
        // due at 200 and 300, then by 400 on time.
        t->timer.expires_at(t->timer.expiry() + t->period);
        t->timer.async_wait([this, t, id](const boost::system::error_code& ec) {
            // cancel() cannot recall a handler already queued with success, so the killed flag is
            // checked as well.
            if (ec || t->killed) return;
            fire(t, id);
        });
    }

    void fire(const std::shared_ptr<Timer>& t, TimerID id) {
        if (t->repeat != INFINITE) --t->repeat;
        const bool last = t->repeat == 0;
        // The entry goes before the last callback runs, so the callback can set a new timer under
        // the same ID. A repeat of 3 counts 2, 1, 0, and the third call is the last.
        if (last) {
            t->killed = true;
            auto it = timers.find(id);
            if (it != timers.end() && it->second == t) timers.erase(it);
        }
        // Keep the callback alive even if the timer is replaced from inside it.
        TimerCallback cb = t->cb;
        if (cb) cb(id);
        // The callback may have killed or reset this very timer, so the flag is read again after
        // it.
        if (!last && !t->killed) arm(t, id);
    }

    void kill(TimerID id) {
        auto it = timers.find(id);
        if (it == timers.end()) return;
        it->second->killed = true;
        it->second->timer.cancel();
        timers.erase(it);
    }
};

EventLoop::EventLoop() : impl_(new Impl) {}

EventLoop::~EventLoop() {
    // Timers hold no reference to the loop; cancel them before the
    // io_context goes so that their handlers are destroyed, not run.
    for (auto& kv : impl_->timers) kv.second->killed = true;
    impl_->timers.clear();
}

void EventLoop::run() {
    Impl& s = *impl_;
    {
        cp::lock_guard lock(s.run_mutex);
        if (s.stop_requested) {
            s.stop_requested = false;
            return;
        }
        assert(!s.running && "EventLoop::run: the loop is already running");
        if (s.running) return;
        s.io.restart();
        s.loop_thread.store(std::this_thread::get_id());
        s.tid.store(static_cast<long>(::syscall(SYS_gettid)));
        s.running = true;
        s.running_flag.store(true, std::memory_order_release);
    }
    auto guard = boost::asio::make_work_guard(s.io);
    EventLoop* const outer = t_current_loop;
    t_current_loop = this;
    for (;;) {
        try {
            s.io.run();
            break;
        } catch (const std::exception& e) {
            logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                         "event loop: a handler threw: %s (the loop goes on)\n", e.what());
        } catch (...) {
            logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                         "event loop: a handler threw an unknown exception (the loop goes on)\n");
        }
    }
    // Writes made by the last handlers must not wait for a next run.
    detail::flushDeferred();
    t_current_loop = outer;
    cp::lock_guard lock(s.run_mutex);
    s.running = false;
    s.stop_requested = false;
    s.running_flag.store(false, std::memory_order_release);
}

void EventLoop::stop() {
    Impl& s = *impl_;
    cp::lock_guard lock(s.run_mutex);
    if (s.running)
        s.io.stop();
    else
        s.stop_requested = true;
}

bool EventLoop::isRunning() const {
    return impl_->running_flag.load(std::memory_order_acquire);
}

bool EventLoop::isInLoopThread() const {
    return impl_->loop_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void EventLoop::assertInLoopThread() const {
    if (isInLoopThread()) return;
    logger_print(hv_default_logger(), LOG_LEVEL_FATAL,
                 "event loop: an operation for the loop thread only was called from another "
                 "thread (tid %ld); aborting\n",
                 static_cast<long>(::syscall(SYS_gettid)));
    std::abort();
}

void EventLoop::runInLoop(Functor fn) {
    // Before run() starts, even the owning thread queues, so fn runs inline only inside a live
    // loop.
    if (isRunning() && isInLoopThread()) {
        if (fn) fn();
        return;
    }
    queueInLoop(std::move(fn));
}

void EventLoop::queueInLoop(Functor fn) {
    if (!fn) return;
    boost::asio::post(impl_->io, std::move(fn));
}

TimerID EventLoop::setTimer(int timeout_ms, TimerCallback cb, uint32_t repeat, TimerID timerID) {
    assertInLoopThread();
    Impl& s = *impl_;
    if (timerID == INVALID_TIMER_ID) timerID = generateTimerID();
    // Returns before kill(), so a repeat of 0 leaves an existing timer with this ID untouched.
    if (repeat == 0) return timerID;
    s.kill(timerID);
    auto t = std::make_shared<Timer>(s.io);
    t->cb = std::move(cb);
    t->period = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    t->repeat = repeat;
    // Base for arm(), which adds the period: set at 1000 with a period of 50, the first call is
    // due at 1050.
    t->timer.expires_at(std::chrono::steady_clock::now());
    s.timers[timerID] = t;
    s.arm(t, timerID);
    return timerID;
}

TimerID EventLoop::setTimerInLoop(int timeout_ms, TimerCallback cb, uint32_t repeat,
                                  TimerID timerID) {
    // Chosen here, not in the lambda, so the caller gets the ID even while the timer is still
    // queued.
    if (timerID == INVALID_TIMER_ID) timerID = generateTimerID();
    runInLoop([this, timeout_ms, cb = std::move(cb), repeat, timerID]() mutable {
        setTimer(timeout_ms, std::move(cb), repeat, timerID);
    });
    return timerID;
}

void EventLoop::killTimer(TimerID timerID) {
    // From another thread this is only queued, so the timer may still fire after killTimer()
    // returns.
    runInLoop([this, timerID]() { impl_->kill(timerID); });
}

void EventLoop::resetTimer(TimerID timerID, int timeout_ms) {
    runInLoop([this, timerID, timeout_ms]() {
        Impl& s = *impl_;
        auto it = s.timers.find(timerID);
        if (it == s.timers.end()) return;
        std::shared_ptr<Timer> old = it->second;
        // Zero or a negative timeout keeps the old period. The calls left carry over too: 3 with
        // one made leaves 2.
        if (timeout_ms > 0) old->period = std::chrono::milliseconds(timeout_ms);
        // A fresh timer object: the pending wait of the old one is dropped.
        auto t = std::make_shared<Timer>(s.io);
        t->cb = old->cb;
        t->period = old->period;
        t->repeat = old->repeat;
        t->timer.expires_at(std::chrono::steady_clock::now());
        old->killed = true;
        old->timer.cancel();
        it->second = t;
        s.arm(t, timerID);
    });
}

TimerID EventLoop::generateTimerID() {
    return impl_->next_timer_id.fetch_add(1, std::memory_order_relaxed);
}

EventLoop* EventLoop::current() {
    return t_current_loop;
}

// Zero until the first run() gets going; afterwards it keeps the last loop thread's ID, even when
// the loop has ended.
long EventLoop::tid() const {
    return impl_->tid.load(std::memory_order_relaxed);
}

boost::asio::io_context& EventLoop::io_context() {
    return impl_->io;
}

}  // namespace hv
