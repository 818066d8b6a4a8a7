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
// What a write cannot send at once, libhv copies into the channel's own
// queue (up to its max write bufsize, 16 MiB unless changed; past that it
// closes the channel with "write bufsize > N, close it!"). A flood fanned
// out to many readers that are behind would leave one copy of every event
// chunk in each of their queues. So on the channel's loop, once libhv's
// queue holds bytes, later writes are held here by reference instead
// (held_bytes), events and the host's replies alike so that they go out in
// the order they were written; once libhv's queue is empty they are
// written in that order, each sending what the socket takes, and one that
// leaves a remainder waits for that to go too. The held queue hangs on the
// channel's onwrite (libhv calls it after every write; the one that was
// there is called first), so the host and the plug-in find the same queue
// and it goes with the channel. Held bytes count toward the limit: a write
// that would take libhv's and the held bytes past it closes the channel
// with one line naming its peer, and a closed channel drops what it held.
//
// Thread rules: post and write: any thread. write_in_order and held_bytes:
// the channel's loop thread only (the held queue is unguarded). A task
// handed to a loop that stops before it runs is kept (reachable) and never
// run.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hv/Channel.h"

#if CP_EVENT_LIBHV

#include <sys/socket.h>

#include <cassert>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "hv/EventLoop.h"
#include "hv/hlog.h"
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

// libhv's max write bufsize of a channel, which nothing here changes (libhv
// offers no way to read it back).
inline constexpr size_t kMaxWriteBufsize = 16u << 20;

namespace detail {
// Loop thread only.
struct held_queue {
    std::deque<std::shared_ptr<const std::string>> writes;
    size_t bytes = 0;
    bool draining = false;  // a drain is queued on the loop or running
    void drop() {
        writes.clear();
        bytes = 0;
    }
};

inline void drain(const std::shared_ptr<hv::SocketChannel>& channel, held_queue& held);

// The channel's onwrite once something was held: calls the one it replaced,
// then queues a drain when libhv's queue has just emptied.
struct held_writer {
    std::shared_ptr<held_queue> held;
    std::weak_ptr<hv::SocketChannel> channel;
    std::function<void(hv::Buffer*)> replaced;

    void operator()(hv::Buffer* buf) const {
        const std::shared_ptr<held_queue> mine = held;
        const std::weak_ptr<hv::SocketChannel> of = channel;
        if (replaced) replaced(buf);
        if (mine->writes.empty() || mine->draining) return;
        const std::shared_ptr<hv::SocketChannel> c = of.lock();
        if (!c || c->writeBufsize() > 0) return;
        // Not from here: libhv calls this before it takes the written
        // buffer off its queue, and a write now would be copied behind it.
        mine->draining = true;
        post(loop_of(*c), [of, mine] {
            if (const auto again = of.lock())
                drain(again, *mine);
            else
                mine->drop();
        });
    }
};

// Found through the type of the channel's onwrite, the same in the host and
// in the plug-in, which each compile this header (and whichever installed
// it, its code stays mapped: the host never unmaps a loaded plug-in).
inline held_queue* held_of(hv::SocketChannel& channel) {
    auto* writer = channel.onwrite.target<held_writer>();
    return writer != nullptr ? writer->held.get() : nullptr;
}

inline void drain(const std::shared_ptr<hv::SocketChannel>& channel, held_queue& held) {
    held.draining = true;  // writes below call onwrite: no drain from there
    while (!held.writes.empty()) {
        if (!channel->isOpened()) {
            held.drop();
            break;
        }
        if (channel->writeBufsize() > 0) break;  // onwrite drains again
        const std::shared_ptr<const std::string> next = std::move(held.writes.front());
        held.writes.pop_front();
        held.bytes -= next->size();
        if (channel->write(*next) < 0) held.drop();
    }
    held.draining = false;
}
}  // namespace detail

// Writes `bytes` to `channel` in one write, or holds them behind what is
// waiting to be written (see above). The channel's loop thread only.
inline void write_in_order(const std::shared_ptr<hv::SocketChannel>& channel,
                           std::shared_ptr<const std::string> bytes) {
    assert(loop_of(*channel) == nullptr || on_loop(loop_of(*channel)));
    detail::held_queue* held = detail::held_of(*channel);
    if (!channel->isOpened()) {
        if (held != nullptr) held->drop();
        return;
    }
    const size_t waiting = channel->writeBufsize();
    if (waiting == 0 && (held == nullptr || held->writes.empty())) {
        (void)channel->write(*bytes);
        return;
    }
    const size_t total = waiting + (held != nullptr ? held->bytes : 0) + bytes->size();
    if (total > kMaxWriteBufsize) {
        hloge(
            "client %s: %zu bytes waiting to be written, more than the limit of %zu; closing "
            "the connection",
            channel->peeraddr().c_str(), total, kMaxWriteBufsize);
        if (held != nullptr) held->drop();
        // At once, as libhv closes one over its limit, rather than after
        // its queue has been sent.
        ::shutdown(channel->fd(), SHUT_RDWR);
        channel->close();
        return;
    }
    if (held == nullptr) {
        auto queue = std::make_shared<detail::held_queue>();
        held = queue.get();
        channel->onwrite =
            detail::held_writer{std::move(queue), channel, std::move(channel->onwrite)};
    }
    held->bytes += bytes->size();
    held->writes.push_back(std::move(bytes));
}

// The bytes `channel` holds back (not libhv's queue). Loop thread only.
inline size_t held_bytes(hv::SocketChannel& channel) {
    const detail::held_queue* held = detail::held_of(channel);
    return held != nullptr ? held->bytes : 0;
}

// Writes `bytes` to `channel` in one write, on its loop thread, in order
// with the other writes made there (write_in_order).
inline void write(const std::shared_ptr<hv::SocketChannel>& channel, std::string bytes) {
    hloop_t* loop = loop_of(*channel);
    if (loop == nullptr) return;
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    if (on_loop(loop)) {
        write_in_order(channel, std::move(shared));
        return;
    }
    post(loop, [channel, shared = std::move(shared)]() mutable {
        write_in_order(channel, std::move(shared));
    });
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
