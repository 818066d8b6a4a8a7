#pragma once
// Writing to a socket channel from a thread that is not its loop's, on
// upstream libhv (CP_EVENT_LIBHV).
//
// libhv's Channel::write sends under the channel's lock, but what the
// socket does not take at once is queued and the channel armed for writing
// by code that belongs to the channel's loop thread (the loop's watcher and
// counters, unlocked), and every write stamps the channel with the loop's
// clock: a write from another thread races with that loop. So there a write
// made off the channel's loop is handed to that loop, and made there in the
// order it was handed over. The project's layer writes from any thread
// itself: there these are plain writes.
//
// Thread rules: any thread. A task handed to a loop that stops before it
// runs is kept (reachable) and never run.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hv/Channel.h"

#if CP_EVENT_LIBHV

#include <mutex>
#include <unordered_set>

#include "hv/EventLoop.h"
#include "hv/hloop.h"

namespace channel_loop {

// The libhv loop `channel` belongs to (null once it has no descriptor).
inline hloop_t* loop_of(hv::SocketChannel& channel) {
    hio_t* io = channel.io();
    return io ? hevent_loop(io) : nullptr;
}

// True on the thread that runs `loop`.
inline bool on_loop(hloop_t* loop) {
    hv::EventLoop* here = hv::tlsEventLoop();
    return here != nullptr && here->loop() == loop;
}

namespace detail {
struct task {
    std::function<void()> fn;
};
// Tasks handed over and not yet run, so that one whose loop stops first is
// still reachable rather than lost inside libhv's freed event queue.
inline std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
inline std::unordered_set<task*>& pending() {
    static auto* set = new std::unordered_set<task*>();
    return *set;
}
inline void run(hevent_t* ev) {
    std::unique_ptr<task> t(static_cast<task*>(hevent_userdata(ev)));
    {
        std::lock_guard<std::mutex> lock(pending_mutex());
        pending().erase(t.get());
    }
    t->fn();
}
}  // namespace detail

// Runs fn on `loop`'s thread, after what was handed to it before.
inline void post(hloop_t* loop, std::function<void()> fn) {
    auto* t = new detail::task{std::move(fn)};
    {
        std::lock_guard<std::mutex> lock(detail::pending_mutex());
        detail::pending().insert(t);
    }
    hevent_t ev{};
    ev.cb = detail::run;
    hevent_set_userdata(&ev, t);
    hloop_post_event(loop, &ev);
}

// Writes `bytes` to `channel` in one write, on its loop thread.
inline void write(const std::shared_ptr<hv::SocketChannel>& channel, std::string bytes) {
    hloop_t* loop = loop_of(*channel);
    if (loop == nullptr) return;
    if (on_loop(loop)) {
        (void)channel->write(bytes);
        return;
    }
    post(loop, [channel, bytes = std::move(bytes)] { (void)channel->write(bytes); });
}

}  // namespace channel_loop

#else

namespace channel_loop {

// The libhv build's signature, which moves the bytes into a task.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
inline void write(const std::shared_ptr<hv::SocketChannel>& channel, std::string bytes) {
    (void)channel->write(bytes);
}

}  // namespace channel_loop

#endif
