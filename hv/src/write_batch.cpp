// Channels: sending queued output. The loop's flush and drain, the deferred
// flushes of writing loops (see write_batch.h) and the small sends a writing
// thread makes itself.

#include "write_batch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "channel_io.h"
#include "hv/OutputTotal.h"
#include "hv/hlog.h"
#include "metrics_count.h"

namespace hv {
namespace detail {
namespace {

// The hand-over's thresholds are Channel's (see Channel.h).
constexpr size_t kWriterSendBudget = Channel::kWriterSendBudget;
constexpr size_t kWriterSendPerChannel = Channel::kWriterSendPerChannel;
constexpr size_t kShareFrom = Channel::kSharedHandOverFrom;
// The budget of a writing thread that sends its share of a hand-over
// whatever the sizes (see handOver).
constexpr size_t kNoBudget = SIZE_MAX;

// The channels of one hand-over, taken one at a time by the writing thread
// and by the channels' loop (any thread).
struct SharedHandOver {
    std::vector<std::shared_ptr<Channel>> group;
    std::atomic<size_t> next{0};  // first channel not taken yet

    // The next channel not taken, or nullptr when all are.
    const std::shared_ptr<Channel>* take() {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        return i < group.size() ? &group[i] : nullptr;
    }
};

// Flushes collected by this thread (see write_batch.h).
struct DeferredFlushes {
    std::vector<std::shared_ptr<Channel>> channels;
    bool task_posted = false;  // a flushDeferred task is queued on the loop
};

thread_local DeferredFlushes t_deferred;

}  // namespace

// One non-blocking send of `cnt` entries of iov; counted.
ssize_t ChannelIo::sendv(int fd, iovec* iov, int cnt) {
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    count_send();
    return n;
}

// The in-flight part of ch's queue, gathered without out_mutex_: only the
// channel's loop (the caller) changes that part, and a close over limit on another
// thread keeps its bytes where they are (see OutputQueue.h). Writers
// meanwhile append to the waiting part under the lock.
int ChannelIo::gatherInFlight(Channel& ch, iovec* iov, int max) NO_THREAD_SAFETY_ANALYSIS {
    return ch.out_.gatherInFlight(iov, max);
}

// Sends the in-flight part of the queue, then what waits behind it, until
// nothing is left or the socket is full.
void ChannelIo::drain(const std::shared_ptr<Channel>& self) {
    Channel& ch = *self;
    for (;;) {
        if (!of(ch)) return;
        iovec iov[kMaxIov];
        const int cnt = gatherInFlight(ch, iov, kMaxIov);
        size_t sent = 0;
        if (cnt > 0) {
            const ssize_t n = sendv(ch.fd(), iov, cnt);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    armWrite(self);
                    return;
                }
                logger_print(hv_default_logger(), LOG_LEVEL_DEBUG,
                             "channel %u (%s): write failed: %s\n", ch.id(), ch.peername_.c_str(),
                             std::strerror(errno));
                ch.closeInLoop(true);
                return;
            }
            sent = static_cast<size_t>(n);
        }
        bool done = false;
        {
            cp::lock_guard lock(ch.out_mutex_);
            ch.out_.consumeInFlight(sent);
            if (ch.out_.inFlightSent() && !ch.out_.takeWaiting()) {
                ch.write_waiting_ = false;
                done = true;
            }
        }
        if (done) {
            if (ch.onwrite) {
                HBuf empty;
                ch.onwrite(&empty);
            }
            return;
        }
    }
}

void ChannelIo::armWrite(const std::shared_ptr<Channel>& self) {
    ChannelIo* io = of(*self);
    if (!io) return;
    io->sd.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                      [self](const boost::system::error_code& ec) {
                          if (ec) return;
                          drain(self);
                      });
}

// The scheduled flush: makes what waits the in-flight part and sends it.
void ChannelIo::flush(const std::shared_ptr<Channel>& self) {
    Channel& ch = *self;
    ChannelIo* io = of(ch);
    {
        cp::lock_guard lock(ch.out_mutex_);
        ch.flush_scheduled_ = false;
        if (!io || ch.closing_ || ch.write_waiting_ || !ch.out_.hasWaiting()) return;
        ch.out_.takeWaiting();
        ch.write_waiting_ = true;
    }
    drain(self);
}

void ChannelIo::deferFlush(EventLoop* here, std::shared_ptr<Channel> ch) {
    DeferredFlushes& d = t_deferred;
    d.channels.push_back(std::move(ch));
    if (d.task_posted) return;
    d.task_posted = true;
    // Runs on this thread once the current handler has returned.
    boost::asio::post(here->io_context(), []() {
        t_deferred.task_posted = false;
        flushDeferred();
    });
}

void ChannelIo::flushDeferred() {
    DeferredFlushes& d = t_deferred;
    if (d.channels.empty()) return;
    std::vector<std::shared_ptr<Channel>> all;
    all.swap(d.channels);
    // Usually every channel belongs to one loop; split by loop, keeping
    // the order in which the channels were written.
    while (!all.empty()) {
        EventLoop* const target = all.front()->loop_;
        std::vector<std::shared_ptr<Channel>> group;
        std::vector<std::shared_ptr<Channel>> rest;
        for (auto& ch : all) (ch->loop_ == target ? group : rest).push_back(std::move(ch));
        all.swap(rest);
        handOver(target, std::move(group));
    }
}

// A small hand-over is sent by the writing thread itself, sparing the
// peer the wait for the channel's loop to wake. Sent under out_mutex_
// and only while the loop has no send of its own in progress, so the
// bytes keep their order and the descriptor stays open (closing takes
// out_mutex_ first). True when nothing is left for the loop to do.
bool ChannelIo::sendFromWriter(Channel& ch, size_t& budget) {
    cp::lock_guard lock(ch.out_mutex_);
    if (ch.closing_ || ch.write_waiting_ || !ch.writer_may_send_.load(std::memory_order_relaxed))
        return false;
    if (!ch.out_.hasWaiting()) {
        ch.flush_scheduled_ = false;
        return true;
    }
    // Alone, a channel with much waiting is part of a flood: its loop sends
    // it while this thread goes on reading.
    const bool unlimited = budget == kNoBudget;
    const size_t waiting = ch.out_.size();
    if (!unlimited && (waiting > budget || waiting > kWriterSendPerChannel)) return false;
    iovec iov[kMaxIov];
    const int cnt = ch.out_.gatherWaiting(iov, kMaxIov);
    ssize_t n;
    do {
        n = sendv(ch.fd(), iov, cnt);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // full or failing: the loop's flush deals with it
    const size_t sent = static_cast<size_t>(n);
    if (!unlimited) budget -= std::min(budget, sent);
    ch.out_.consumeWaiting(sent);
    if (ch.out_.hasWaiting()) return false;
    ch.flush_scheduled_ = false;
    return true;
}

// Sends small hand-overs at once (see sendFromWriter); one task on
// `target` flushes every other channel of `group`. A hand-over of many
// channels is shared out: the task is posted first and takes channels
// from the same list as this thread, so that while the loop wakes this
// thread sends and once it is awake both do, each channel by one of them,
// whatever it has waiting (one send each: what the socket does not take
// is left to the loop). A writer that hands over thousands of channels at
// a time is a second sender beside their loop; most of its work is done
// once for all channels (one frame for a run of events).
void ChannelIo::handOver(EventLoop* target, std::vector<std::shared_ptr<Channel>> group) {
    // Posts `task` under the lock of an open channel of `chans`: the loop
    // outlives every open channel, and closing takes out_mutex_. False when
    // every channel is closing (closing sends or drops what is pending).
    const auto post_to_loop = [target](const std::vector<std::shared_ptr<Channel>>& chans,
                                       auto task) {
        for (const auto& ch : chans) {
            cp::lock_guard lock(ch->out_mutex_);
            if (ch->closing_) continue;
            boost::asio::post(target->io_context(), std::move(task));
            return true;
        }
        return false;
    };
    size_t budget = kWriterSendBudget;
    std::vector<std::shared_ptr<Channel>> left;
    if (group.size() >= kShareFrom) {
        auto shared = std::make_shared<SharedHandOver>();
        shared->group = std::move(group);
        if (!post_to_loop(shared->group, [shared]() {
                while (const std::shared_ptr<Channel>* ch = shared->take()) flush(*ch);
            }))
            return;
        size_t share = kNoBudget;
        while (const std::shared_ptr<Channel>* ch = shared->take())
            if (!sendFromWriter(**ch, share)) left.push_back(*ch);
    } else {
        for (auto& ch : group)
            if (budget == 0 || !sendFromWriter(*ch, budget)) left.push_back(std::move(ch));
    }
    if (left.empty()) return;
    auto rest = std::make_shared<std::vector<std::shared_ptr<Channel>>>(std::move(left));
    (void)post_to_loop(*rest, [rest]() {
        for (const auto& ch : *rest) flush(ch);
    });
}

void deferFlush(EventLoop* here, std::shared_ptr<Channel> ch) {
    ChannelIo::deferFlush(here, std::move(ch));
}

void flushDeferred() {
    t_deferred.task_posted = false;
    ChannelIo::flushDeferred();
}

}  // namespace detail
}  // namespace hv
