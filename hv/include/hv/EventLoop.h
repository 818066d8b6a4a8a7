#pragma once
// hv::EventLoop: one event loop (a Boost.Asio io_context) with timers and a
// queue of functions to run on the loop's thread.
//
// Thread rules:
//   run()                                  the thread that becomes the loop thread
//   stop(), isRunning(), isInLoopThread()  any thread
//   runInLoop(), queueInLoop()             any thread
//   queueAfterRead()                       loop thread only
//   setTimerInLoop(), setInterval(),
//   setTimeout(), killTimer(),
//   resetTimer(), generateTimerID()        any thread
//   setTimer()                             loop thread only (before run(): the
//                                          constructing thread counts as the
//                                          loop thread)
//   io_context()                           any thread (the io_context is
//                                          run by the loop thread)
//
// The loop thread is the thread that runs run(); until run() is first
// called it is the thread that constructed the loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

#ifndef INFINITE
#define INFINITE (static_cast<uint32_t>(-1))
#endif

namespace hv {

typedef uint64_t TimerID;
#define INVALID_TIMER_ID ((hv::TimerID)-1)
typedef std::function<void(TimerID)> TimerCallback;
typedef std::function<void()> Functor;

class EventLoop;
typedef std::shared_ptr<EventLoop> EventLoopPtr;

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop on the calling thread until stop(). Work queued before
    // run() runs once the loop starts. A stop() that comes before run()
    // makes that run() return at once.
    void run();
    // Makes run() return; functions still queued stay queued (they run if
    // the loop is run again).
    void stop();

    bool isRunning() const;
    bool isInLoopThread() const;
    // Logs and aborts, in every build type, when the caller is not the loop
    // thread: the check of every "loop thread only" entry point.
    void assertInLoopThread() const;

    // Calls fn at once when the loop is running and the caller is the loop
    // thread; otherwise queues it like queueInLoop.
    void runInLoop(Functor fn);
    // Always queues fn; queued functions run on the loop thread in order.
    void queueInLoop(Functor fn);
    // Runs fn on this thread once the channel read now being handled has
    // been dispatched, before the channel's next read and before what the
    // read wrote is handed to other loops; outside a read, like
    // queueInLoop. In the order queued. Loop thread only. (This layer's
    // own: a handler that collects what one read brings acts on it there.)
    void queueAfterRead(Functor fn);

    // Arms a timer that calls cb(id) every timeout_ms milliseconds, `repeat`
    // times (INFINITE: until killed). A given timerID is used as is (an
    // existing timer with that id is replaced); INVALID_TIMER_ID takes a
    // fresh id. Returns the id. Loop thread only.
    TimerID setTimer(int timeout_ms, TimerCallback cb, uint32_t repeat = INFINITE,
                     TimerID timerID = INVALID_TIMER_ID);
    // setTimer from any thread: the id is chosen on the calling thread and
    // the timer is armed on the loop thread.
    TimerID setTimerInLoop(int timeout_ms, TimerCallback cb, uint32_t repeat = INFINITE,
                           TimerID timerID = INVALID_TIMER_ID);
    TimerID setInterval(int interval_ms, TimerCallback cb) {
        return setTimerInLoop(interval_ms, std::move(cb), INFINITE);
    }
    TimerID setTimeout(int timeout_ms, TimerCallback cb) {
        return setTimerInLoop(timeout_ms, std::move(cb), 1);
    }
    // Cancels a timer; also from inside the timer's own callback. Unknown
    // ids are ignored.
    void killTimer(TimerID timerID);
    // Restarts a timer's period from now (timeout_ms > 0 also changes it).
    void resetTimer(TimerID timerID, int timeout_ms = 0);

    // A timer id not handed out before by this loop.
    TimerID generateTimerID();

    // Identifier of the loop thread (0 before run()).
    long tid() const;

    // The loop that the calling thread is running, or nullptr when the
    // calling thread is not inside run(). Any thread.
    static EventLoop* current();

    boost::asio::io_context& io_context();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv
