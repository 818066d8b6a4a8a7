// Channels: the write path, reading and framing, closing; process counters.

#include "hv/Channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hv/hlog.h"
#include "write_batch.h"

namespace hv {

// ---------------------------------------------------------------------------
// Process-wide counters, kept per thread.

namespace {

struct ThreadCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> sends{0};
};

struct CounterRegistry {
    std::mutex mutex;
    std::vector<ThreadCounters*> live;  // guarded by mutex
    uint64_t retired_bytes = 0;         // guarded by mutex
    uint64_t retired_writes = 0;        // guarded by mutex
    uint64_t retired_sends = 0;         // guarded by mutex
    std::atomic<uint64_t> closed_over_limit{0};
};

CounterRegistry& counter_registry() {
    // Never destroyed: threads may end after static destruction began.
    static CounterRegistry* r = new CounterRegistry;
    return *r;
}

struct ThreadSlot {
    ThreadCounters c;
    ThreadSlot() {
        CounterRegistry& r = counter_registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.push_back(&c);
    }
    ~ThreadSlot() {
        CounterRegistry& r = counter_registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.retired_bytes += c.bytes.load(std::memory_order_relaxed);
        r.retired_writes += c.writes.load(std::memory_order_relaxed);
        r.retired_sends += c.sends.load(std::memory_order_relaxed);
        for (auto it = r.live.begin(); it != r.live.end(); ++it) {
            if (*it == &c) {
                r.live.erase(it);
                break;
            }
        }
    }
};

thread_local ThreadSlot t_slot;

inline void count_write(int size) {
    // Only this thread writes its slot: a plain load/store pair suffices.
    ThreadCounters& c = t_slot.c;
    c.bytes.store(
        c.bytes.load(std::memory_order_relaxed) + static_cast<uint64_t>(size > 0 ? size : 0),
        std::memory_order_relaxed);
    c.writes.store(c.writes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void count_send() {
    ThreadCounters& c = t_slot.c;
    c.sends.store(c.sends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Flushes collected by this thread (see write_batch.h).
struct DeferredFlushes {
    std::vector<std::shared_ptr<Channel>> channels;
    bool task_posted = false;  // a flush_deferred_writes task is queued on the loop
};

thread_local DeferredFlushes t_deferred;

std::atomic<uint32_t> g_next_channel_id{1};

uint32_t next_channel_id() {
    uint32_t id = g_next_channel_id.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = g_next_channel_id.fetch_add(1, std::memory_order_relaxed);
    return id;
}

std::string format_addr(const sockaddr_storage& ss, socklen_t len) {
    char buf[INET6_ADDRSTRLEN + 16];
    switch (ss.ss_family) {
        case AF_INET: {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
            return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
        }
        case AF_INET6: {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
            return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
        }
        case AF_UNIX: {
            const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
            const size_t off = offsetof(sockaddr_un, sun_path);
            if (len <= off) return "unix:";
            size_t n = strnlen(a->sun_path, len - off);
            return "unix:" + std::string(a->sun_path, n);
        }
        default:
            return "?";
    }
}

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeup = 16;
constexpr size_t kKeepCapacity = 256 * 1024;  // larger idle buffers are released
constexpr int kMaxIov = 64;                   // pieces handed to one sendmsg
// Bytes that one hand-over of a writing loop sends itself (see handOver).
constexpr size_t kWriterSendBudget = 64 * 1024;
constexpr size_t kWriterSendPerChannel = 16 * 1024;

}  // namespace

Stats stats() {
    CounterRegistry& r = counter_registry();
    Stats s;
    std::lock_guard<std::mutex> lock(r.mutex);
    s.bytes_written = r.retired_bytes;
    s.writes = r.retired_writes;
    s.sends = r.retired_sends;
    for (const ThreadCounters* c : r.live) {
        s.bytes_written += c->bytes.load(std::memory_order_relaxed);
        s.writes += c->writes.load(std::memory_order_relaxed);
        s.sends += c->sends.load(std::memory_order_relaxed);
    }
    s.closed_over_limit = r.closed_over_limit.load(std::memory_order_relaxed);
    return s;
}

ChannelTransport::~ChannelTransport() = default;

// ---------------------------------------------------------------------------
// Loop-side state and operations of a socket channel.

namespace detail {

struct ChannelIo {
    ChannelIo(boost::asio::io_context& io, int fd) : sd(io, fd) {}

    boost::asio::posix::stream_descriptor sd;
    std::vector<OutPiece> sending;  // taken from pending_, being sent
    size_t send_index = 0;          // first piece of `sending` not wholly sent
    size_t sent_off = 0;            // bytes of that piece already sent
    std::string partial;            // delimiter mode: start of an unfinished package
    size_t scanned = 0;             // bytes of `partial` known to hold no delimiter start
    unpack_setting_t unpack;
    bool framed = false;  // delimiter framing in force
    bool reading = false;

    static ChannelIo* of(Channel& ch) { return ch.io_.get(); }

    static void armRead(const std::shared_ptr<Channel>& self) {
        ChannelIo* io = of(*self);
        if (!io) return;
        io->sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self](const boost::system::error_code& ec) {
                              if (ec) return;
                              onReadable(self);
                          });
    }

    static void onReadable(const std::shared_ptr<Channel>& self) {
        Channel& ch = *self;
        static thread_local std::vector<char> scratch(kReadChunk);
        for (int i = 0; i < kReadsPerWakeup; ++i) {
            if (!of(ch) || ch.status() != Channel::CONNECTED) return;
            const int fd = ch.fd();
            ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n > 0) {
                if (ch.on_bytes_read) ch.on_bytes_read(static_cast<size_t>(n));
                deliver(ch, scratch.data(), static_cast<size_t>(n));
                // What this read fanned out goes to the peers before the
                // next read is taken.
                if (!t_deferred.channels.empty()) flushDeferred();
                continue;
            }
            if (n == 0) {
                ch.closeInLoop(false);
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                armRead(self);
                return;
            }
            logger_print(hv_default_logger(), LOG_LEVEL_DEBUG, "channel %u (%s): read failed: %s\n",
                         ch.id(), ch.peeraddr_.c_str(), std::strerror(errno));
            ch.closeInLoop(true);
            return;
        }
        // Still readable: let the loop's other work run first.
        boost::asio::post(ch.loop_->io_context(), [self]() { onReadable(self); });
    }

    static void emit(Channel& ch, const char* data, size_t len) {
        if (!ch.onread) return;
        HBuf buf(const_cast<char*>(data), len);
        ch.onread(&buf);
    }

    // Hands one read to the framing, which calls onread per package.
    static void deliver(Channel& ch, const char* data, size_t len) {
        ChannelIo& io = *of(ch);
        if (!io.framed) {
            emit(ch, data, len);
            return;
        }
        const unsigned char* delim = io.unpack.delimiter;
        const size_t dlen = io.unpack.delimiter_bytes;
        const size_t max = io.unpack.package_max_length;

        // Fast path: nothing held over, cut packages straight from the read.
        const char* p = data;
        size_t left = len;
        if (io.partial.empty()) {
            while (left > 0) {
                size_t end = find_delimiter(p, left < max ? left : max, 0, delim, dlen);
                if (end == 0) break;
                emit(ch, p, end);
                if (!of(ch) || ch.status() != Channel::CONNECTED) return;
                p += end;
                left -= end;
            }
            if (left == 0) return;
            if (left >= max) {
                overflow(ch, max);
                return;
            }
            io.partial.assign(p, left);
            io.scanned = left >= dlen ? left - dlen + 1 : 0;
            return;
        }

        io.partial.append(data, len);
        size_t start = 0;
        while (start < io.partial.size()) {
            const size_t avail = io.partial.size() - start;
            const size_t from = io.scanned > start ? io.scanned - start : 0;
            size_t end = find_delimiter(io.partial.data() + start, avail < max ? avail : max, from,
                                        delim, dlen);
            if (end == 0) {
                if (avail >= max) {
                    overflow(ch, max);
                    return;
                }
                io.scanned = start + (avail >= dlen ? avail - dlen + 1 : 0);
                break;
            }
            emit(ch, io.partial.data() + start, end);
            if (!of(ch) || ch.status() != Channel::CONNECTED) return;
            start += end;
            io.scanned = start;
        }
        if (start > 0) {
            io.partial.erase(0, start);
            io.scanned -= start;
        }
        if (io.partial.empty() && io.partial.capacity() > kKeepCapacity)
            std::string().swap(io.partial);
    }

    // Length of the first package in p[0..n) (its delimiter included), or 0
    // when p[0..n) holds no complete delimiter. The search starts at `from`.
    static size_t find_delimiter(const char* p, size_t n, size_t from, const unsigned char* delim,
                                 size_t dlen) {
        if (n < dlen) return 0;
        const char first = static_cast<char>(delim[0]);
        size_t i = from;
        while (i + dlen <= n) {
            const void* hit = std::memchr(p + i, first, n - dlen + 1 - i);
            if (!hit) return 0;
            i = static_cast<size_t>(static_cast<const char*>(hit) - p);
            if (dlen == 1 || std::memcmp(p + i + 1, delim + 1, dlen - 1) == 0) return i + dlen;
            ++i;
        }
        return 0;
    }

    static void overflow(Channel& ch, size_t max) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "channel %u (%s): package longer than %zu bytes, closing the connection\n",
                     ch.id(), ch.peeraddr_.c_str(), max);
        ch.closeInLoop(true);
    }

    // Fills iov with what is left of `pieces` from piece `index`, byte
    // `off`; returns the number of entries used.
    static int gather(const std::vector<OutPiece>& pieces, size_t index, size_t off, iovec* iov,
                      int max) {
        int cnt = 0;
        for (size_t i = index; i < pieces.size() && cnt < max; ++i) {
            const size_t skip = i == index ? off : 0;
            const size_t n = pieces[i].size() - skip;
            if (n == 0) continue;
            iov[cnt].iov_base = const_cast<char*>(pieces[i].data() + skip);
            iov[cnt].iov_len = n;
            ++cnt;
        }
        return cnt;
    }

    // One non-blocking send of `cnt` entries of iov; counted.
    static ssize_t sendv(int fd, iovec* iov, int cnt) {
        msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        count_send();
        return n;
    }

    // Marks n bytes of `sending` as sent; wholly sent pieces let go of
    // their storage at once.
    static void advance(ChannelIo& io, size_t n) {
        while (n > 0 && io.send_index < io.sending.size()) {
            OutPiece& piece = io.sending[io.send_index];
            const size_t left = piece.size() - io.sent_off;
            if (n < left) {
                io.sent_off += n;
                return;
            }
            n -= left;
            piece = OutPiece();
            ++io.send_index;
            io.sent_off = 0;
        }
    }

    // Sends `sending`, refilling it from pending_, until both are empty or
    // the socket is full.
    static void drain(const std::shared_ptr<Channel>& self) {
        Channel& ch = *self;
        for (;;) {
            ChannelIo* io = of(ch);
            if (!io) return;
            iovec iov[kMaxIov];
            const int cnt = gather(io->sending, io->send_index, io->sent_off, iov, kMaxIov);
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
                                 "channel %u (%s): write failed: %s\n", ch.id(),
                                 ch.peeraddr_.c_str(), std::strerror(errno));
                    ch.closeInLoop(true);
                    return;
                }
                sent = static_cast<size_t>(n);
                advance(*io, sent);
            } else {
                // Only empty pieces were left.
                io->send_index = io->sending.size();
            }
            bool done = false;
            {
                std::lock_guard<std::mutex> lock(ch.out_mutex_);
                ch.unsent_ -= sent;
                if (io->send_index == io->sending.size()) {
                    io->sending.clear();
                    io->send_index = 0;
                    io->sent_off = 0;
                    if (ch.pending_.empty()) {
                        ch.write_waiting_ = false;
                        done = true;
                    } else {
                        io->sending.swap(ch.pending_);
                        ch.pending_slices_ = 0;
                    }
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

    static void armWrite(const std::shared_ptr<Channel>& self) {
        ChannelIo* io = of(*self);
        if (!io) return;
        io->sd.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                          [self](const boost::system::error_code& ec) {
                              if (ec) return;
                              drain(self);
                          });
    }

    // The scheduled flush: moves pending_ into `sending` and sends it.
    static void flush(const std::shared_ptr<Channel>& self) {
        Channel& ch = *self;
        ChannelIo* io = of(ch);
        {
            std::lock_guard<std::mutex> lock(ch.out_mutex_);
            ch.flush_scheduled_ = false;
            if (!io || ch.closing_ || ch.write_waiting_ || ch.pending_.empty()) return;
            io->sending.swap(ch.pending_);
            ch.pending_slices_ = 0;
            io->send_index = 0;
            io->sent_off = 0;
            ch.write_waiting_ = true;
        }
        drain(self);
    }

    static void deferFlush(EventLoop* here, std::shared_ptr<Channel> ch) {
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

    static void flushDeferred() {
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

    // Drops the first n bytes of `pieces`.
    static void dropFront(std::vector<OutPiece>& pieces, size_t n, size_t& slice_pieces) {
        size_t whole = 0;
        while (whole < pieces.size() && n >= pieces[whole].size()) {
            n -= pieces[whole].size();
            if (pieces[whole].slice.block) --slice_pieces;
            ++whole;
        }
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole));
        if (n == 0 || pieces.empty()) return;
        OutPiece& first = pieces.front();
        if (first.slice.block) {
            first.slice.offset += n;
            first.slice.size -= n;
        } else {
            first.owned.erase(0, n);
        }
    }

    // A small hand-over is sent by the writing thread itself, sparing the
    // peer the wait for the channel's loop to wake. Sent under out_mutex_
    // and only while the loop has no send of its own in progress, so the
    // bytes keep their order and the descriptor stays open (closing takes
    // out_mutex_ first). True when nothing is left for the loop to do.
    static bool sendFromWriter(Channel& ch, size_t& budget) {
        std::lock_guard<std::mutex> lock(ch.out_mutex_);
        if (ch.closing_ || ch.write_waiting_ ||
            !ch.writer_may_send_.load(std::memory_order_relaxed))
            return false;
        if (ch.pending_.empty()) {
            ch.flush_scheduled_ = false;
            return true;
        }
        // A channel with much waiting is part of a flood: its loop sends it
        // while this thread goes on reading.
        if (ch.unsent_ > budget || ch.unsent_ > kWriterSendPerChannel) return false;
        iovec iov[kMaxIov];
        const int cnt = gather(ch.pending_, 0, 0, iov, kMaxIov);
        ssize_t n;
        do {
            n = sendv(ch.fd(), iov, cnt);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // full or failing: the loop's flush deals with it
        const size_t sent = static_cast<size_t>(n);
        budget -= std::min(budget, sent);
        ch.unsent_ -= sent;
        dropFront(ch.pending_, sent, ch.pending_slices_);
        if (!ch.pending_.empty()) return false;
        ch.flush_scheduled_ = false;
        return true;
    }

    // Sends small hand-overs at once (see sendFromWriter); one task on
    // `target` flushes every other channel of `group`.
    static void handOver(EventLoop* target, std::vector<std::shared_ptr<Channel>> group) {
        size_t budget = kWriterSendBudget;
        size_t left = 0;
        for (size_t i = 0; i < group.size(); ++i) {
            if (budget > 0 && sendFromWriter(*group[i], budget)) continue;
            if (left != i) group[left] = std::move(group[i]);
            ++left;
        }
        group.resize(left);
        for (size_t i = 0; i < group.size(); ++i) {
            const std::shared_ptr<Channel> keep = group[i];
            std::lock_guard<std::mutex> lock(keep->out_mutex_);
            if (keep->closing_) continue;
            // Posted under the lock of an open channel of that loop: the loop
            // outlives every open channel, and closing takes out_mutex_.
            boost::asio::post(target->io_context(), [g = std::move(group)]() {
                for (const auto& ch : g) flush(ch);
            });
            return;
        }
        // Every channel of the group is closing; closing sends or drops
        // what is pending.
    }
};

void defer_flush(EventLoop* here, std::shared_ptr<Channel> ch) {
    ChannelIo::deferFlush(here, std::move(ch));
}

void flush_deferred_writes() {
    t_deferred.task_posted = false;
    ChannelIo::flushDeferred();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(EventLoop* loop, int fd, uint32_t id)
    : loop_(loop), id_(id ? id : next_channel_id()), fd_(fd) {
    assert(loop && fd >= 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        peeraddr_ = format_addr(ss, len);
    len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        localaddr_ = format_addr(ss, len);
    io_.reset(new detail::ChannelIo(loop->io_context(), fd));
    status_.store(CONNECTED, std::memory_order_release);
}

Channel::Channel(std::shared_ptr<ChannelTransport> transport, uint32_t id)
    : transport_(std::move(transport)), id_(id ? id : next_channel_id()) {
    assert(transport_);
    status_.store(CONNECTED, std::memory_order_release);
}

Channel::~Channel() {
    // A socket channel that was never closed: its io_context must still
    // exist here (servers close their channels before their loops go).
    if (io_) {
        boost::system::error_code ec;
        io_->sd.close(ec);
    }
}

bool Channel::isOpened() const {
    if (transport_) return transport_->isOpened();
    const int st = status_.load(std::memory_order_acquire);
    return st >= OPENED && st < DISCONNECTED;
}

size_t Channel::writeBufsize() const {
    std::lock_guard<std::mutex> lock(out_mutex_);
    return unsent_;
}

int Channel::write(const void* data, int size) {
    count_write(size);
    if (transport_) return transport_->write(data, size);
    return writeSocket(static_cast<const char*>(data), size, nullptr);
}

int Channel::write(const SharedSlice& slice) {
    if (slice.size > static_cast<size_t>(INT32_MAX)) return -1;
    const int size = static_cast<int>(slice.size);
    count_write(size);
    if (transport_) return transport_->write(slice.data(), size);
    return writeSocket(slice.data(), size, slice.empty() ? nullptr : &slice);
}

void Channel::appendLocked(const char* bytes, size_t size, const SharedSlice* slice) {
    if (slice) {
        if (!pending_.empty()) {
            SharedSlice& last = pending_.back().slice;
            if (last.block == slice->block && last.offset + last.size == slice->offset) {
                last.size += size;
                return;
            }
        }
        if (pending_slices_ < kMaxSlicePieces) {
            pending_.push_back(detail::OutPiece{*slice, std::string()});
            ++pending_slices_;
            return;
        }
    }
    if (pending_.empty() || pending_.back().slice.block) pending_.emplace_back();
    pending_.back().owned.append(bytes, size);
}

int Channel::writeSocket(const char* bytes, int size, const SharedSlice* slice) {
    if (size < 0 || (size > 0 && bytes == nullptr)) return -1;
    std::unique_lock<std::mutex> lock(out_mutex_);
    if (closing_ || status_.load(std::memory_order_relaxed) != CONNECTED) return -1;
    if (size == 0) return 0;
    const size_t limit = max_write_bufsize_.load(std::memory_order_relaxed);

    if (unsent_ == 0 && !flush_scheduled_ && !write_waiting_ && loop_->isInLoopThread()) {
        // Nothing queued and we are on the loop: send at once.
        ssize_t n;
        do {
            n = ::send(fd_.load(std::memory_order_relaxed), bytes, static_cast<size_t>(size),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            count_send();
        } while (n < 0 && errno == EINTR);
        if (n == size) {
            lock.unlock();
            if (onwrite) {
                HBuf buf(const_cast<char*>(bytes), static_cast<size_t>(size));
                onwrite(&buf);
            }
            return size;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                const int err = errno;
                closing_ = true;
                status_.store(CLOSED, std::memory_order_release);
                lock.unlock();
                logger_print(hv_default_logger(), LOG_LEVEL_DEBUG,
                             "channel %u (%s): write failed: %s\n", id_, peeraddr_.c_str(),
                             std::strerror(err));
                requestClose(true);
                return -1;
            }
            n = 0;
        }
        const size_t rest = static_cast<size_t>(size) - static_cast<size_t>(n);
        if (rest > limit) {
            lock.unlock();
            return overLimit(limit);
        }
        io_->sending.clear();
        io_->send_index = 0;
        io_->sent_off = 0;
        if (slice) {
            SharedSlice tail = *slice;
            tail.offset += static_cast<size_t>(n);
            tail.size = rest;
            io_->sending.push_back(detail::OutPiece{std::move(tail), std::string()});
        } else {
            io_->sending.emplace_back();
            io_->sending.back().owned.assign(bytes + n, rest);
        }
        unsent_ = rest;
        write_waiting_ = true;
        lock.unlock();
        detail::ChannelIo::armWrite(shared_from_this());
        return size;
    }

    if (unsent_ + static_cast<size_t>(size) > limit) {
        lock.unlock();
        return overLimit(limit);
    }
    appendLocked(bytes, static_cast<size_t>(size), slice);
    unsent_ += static_cast<size_t>(size);
    if (!flush_scheduled_ && !write_waiting_) {
        flush_scheduled_ = true;
        if (EventLoop* here = EventLoop::current()) {
            // A loop thread writing: collected, handed over with the others.
            detail::defer_flush(here, shared_from_this());
        } else {
            // Posted under out_mutex_: the loop outlives every open channel,
            // and closing takes out_mutex_, so the loop is alive here.
            boost::asio::post(loop_->io_context(),
                              [self = shared_from_this()]() { detail::ChannelIo::flush(self); });
        }
    }
    return size;
}

int Channel::overLimit(size_t limit) {
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (closing_) return -1;
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
    }
    counter_registry().closed_over_limit.fetch_add(1, std::memory_order_relaxed);
    logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                 "channel %u (%s): peer does not read, output limit of %zu bytes reached, closing "
                 "the connection\n",
                 id_, peeraddr_.c_str(), limit);
    requestClose(true);
    return -1;
}

void Channel::close() {
    if (transport_) {
        transport_->close();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (closing_) return;
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
    }
    requestClose(false);
}

void Channel::requestClose(bool discard_output) {
    // closing_ is set, so no writer touches the loop any more; the server
    // keeps the loop alive until the close below has run.
    boost::asio::post(loop_->io_context(), [self = shared_from_this(), discard_output]() {
        self->closeInLoop(discard_output);
    });
}

void Channel::closeInLoop(bool discard_output) {
    if (!io_) return;
    loop_->assertInLoopThread();
    std::vector<detail::OutPiece> rest;
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
        if (!discard_output) rest.swap(pending_);
        pending_.clear();
        pending_slices_ = 0;
        unsent_ = 0;
        write_waiting_ = false;
    }
    const int fd = fd_.load(std::memory_order_relaxed);
    if (!discard_output) {
        // One last non-blocking attempt to pass on what is queued.
        iovec iov[kMaxIov];
        int cnt =
            detail::ChannelIo::gather(io_->sending, io_->send_index, io_->sent_off, iov, kMaxIov);
        cnt += detail::ChannelIo::gather(rest, 0, 0, iov + cnt, kMaxIov - cnt);
        if (cnt > 0) (void)detail::ChannelIo::sendv(fd, iov, cnt);
    }
    boost::system::error_code ec;
    io_->sd.close(ec);  // cancels the waits and closes the descriptor
    io_.reset();
    fd_.store(-1, std::memory_order_relaxed);
    std::function<void()> cb;
    cb.swap(onclose);
    onread = nullptr;
    onwrite = nullptr;
    on_bytes_read = nullptr;
    if (cb) cb();
}

void Channel::setUnpack(const unpack_setting_t* setting) {
    if (!io_) return;
    detail::ChannelIo& io = *io_;
    io.framed = false;
    if (!setting) return;
    io.unpack = *setting;
    switch (setting->mode) {
        case UNPACK_MODE_NONE:
            break;
        case UNPACK_BY_DELIMITER:
            if (setting->delimiter_bytes == 0 ||
                setting->delimiter_bytes > PACKAGE_MAX_DELIMITER_BYTES ||
                setting->package_max_length == 0) {
                logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                             "channel %u: delimiter framing needs 1..%d delimiter bytes and a "
                             "maximum length; reads are delivered unframed\n",
                             id_, PACKAGE_MAX_DELIMITER_BYTES);
                break;
            }
            io.framed = true;
            break;
        default:
            logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                         "channel %u: framing mode %d is not supported; reads are delivered "
                         "unframed\n",
                         id_, static_cast<int>(setting->mode));
            break;
    }
}

void Channel::startRead() {
    if (!io_ || io_->reading) return;
    io_->reading = true;
    // The callbacks are set by now; a channel that reports completed writes
    // is sent only by its loop, where onwrite runs.
    writer_may_send_.store(!onwrite, std::memory_order_relaxed);
    detail::ChannelIo::armRead(shared_from_this());
}

// ---------------------------------------------------------------------------
// SocketChannel

SocketChannel::SocketChannel(EventLoop* loop, int fd, uint32_t id) : Channel(loop, fd, id) {}

SocketChannel::SocketChannel(std::shared_ptr<ChannelTransport> transport, uint32_t id)
    : Channel(std::move(transport), id) {}

SocketChannel::~SocketChannel() = default;

bool SocketChannel::isConnected() const {
    if (transport_) return transport_->isOpened();
    return status() == CONNECTED;
}

std::string SocketChannel::peeraddr() const {
    if (transport_) return transport_->peeraddr();
    return peeraddr_;
}

}  // namespace hv
