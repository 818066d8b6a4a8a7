// Channels: creation, write() and the send at once, the output limit,
// closing. Reading is in channel_read.cpp, sending queued output in
// write_batch.cpp.

#include "hv/Channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "channel_io.h"
#include "hv/OutputTotal.h"
#include "hv/hlog.h"
#include "metrics_count.h"
#include "unix_socket.h"
#include "write_batch.h"

namespace hv {

namespace {

std::atomic<uint32_t> g_next_channel_id{1};

// The closed-over-limit hook (setClosedOverLimitHook). Taken on cuts only.
struct ClosedOverLimitHook {
    cp::mutex mutex;
    std::shared_ptr<const std::function<void()>> fn GUARDED_BY(mutex);
};

ClosedOverLimitHook& closed_over_limit_hook() {
    // Never destroyed: a loop may close a channel over its limit during static destruction.
    static ClosedOverLimitHook* h = new ClosedOverLimitHook;
    return *h;
}

void run_closed_over_limit_hook() {
    std::shared_ptr<const std::function<void()>> fn;
    {
        ClosedOverLimitHook& h = closed_over_limit_hook();
        cp::lock_guard lock(h.mutex);
        fn = h.fn;
    }
    if (fn) (*fn)();
}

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
        case AF_UNIX:
            return "unix:" + cp::unix_address_path(reinterpret_cast<const sockaddr_un&>(ss), len);
        default:
            return "?";
    }
}

}  // namespace

void setClosedOverLimitHook(std::function<void()> hook) {
    auto fn = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    ClosedOverLimitHook& h = closed_over_limit_hook();
    cp::lock_guard lock(h.mutex);
    h.fn = std::move(fn);
}

ChannelBackend::~ChannelBackend() = default;

int ChannelBackend::writeSlice(const SharedSlice& slice) {
    if (slice.size > static_cast<size_t>(INT32_MAX)) return -1;
    return write(slice.data(), static_cast<int>(slice.size));
}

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
    // A UNIX client's address names nobody (it has no path): the kernel
    // knows its process.
    peername_ =
        ss.ss_family == AF_UNIX ? "unix, " + cp::unix_peer_name(cp::unix_peer_of(fd)) : peeraddr_;
    len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        localaddr_ = format_addr(ss, len);
    io_.reset(new detail::ChannelIo(loop->io_context(), fd));
    status_.store(CONNECTED, std::memory_order_release);
}

Channel::Channel(std::shared_ptr<ChannelBackend> backend, uint32_t id)
    : backend_(std::move(backend)), id_(id ? id : next_channel_id()) {
    assert(backend_);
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
    if (backend_) return backend_->isOpened();
    const int st = status_.load(std::memory_order_acquire);
    return st >= OPENED && st < DISCONNECTED;
}

size_t Channel::writeBufsize() const {
    if (backend_) return backend_->pending();
    cp::lock_guard lock(out_mutex_);
    return out_.size();
}

int Channel::write(const void* data, int size) {
    detail::count_write(size);
    const int n = backend_ ? backend_->write(data, size)
                           : writeSocket(static_cast<const char*>(data), size, nullptr);
    checkPendingOutputCeiling();
    return n;
}

int Channel::write(const SharedSlice& slice) {
    if (slice.size > static_cast<size_t>(INT32_MAX)) return -1;
    const int size = static_cast<int>(slice.size);
    detail::count_write(size);
    const int n = backend_ ? backend_->writeSlice(slice)
                           : writeSocket(slice.data(), size, slice.empty() ? nullptr : &slice);
    checkPendingOutputCeiling();
    return n;
}

int Channel::writeSocket(const char* bytes, int size, const SharedSlice* slice) {
    if (size < 0 || (size > 0 && bytes == nullptr)) return -1;
    cp::unique_lock lock(out_mutex_);
    if (closing_ || status_.load(std::memory_order_relaxed) != CONNECTED) return -1;
    if (size == 0) return 0;
    const size_t limit = max_write_bufsize_.load(std::memory_order_relaxed);
    const size_t n = static_cast<size_t>(size);

    if (out_.empty() && !flush_scheduled_ && !write_waiting_ && loop_->isInLoopThread()) {
        int err = 0;
        const AtOnce r = sendAtOnceLocked(bytes, n, slice, limit, err);
        lock.unlock();
        switch (r) {
            case AtOnce::sent:
                if (onwrite) {
                    HBuf buf(const_cast<char*>(bytes), n);
                    onwrite(&buf);
                }
                return size;
            case AtOnce::rest_queued:
                detail::ChannelIo::armWrite(shared_from_this());
                return size;
            case AtOnce::failed:
                logger_print(hv_default_logger(), LOG_LEVEL_DEBUG,
                             "channel %u (%s): write failed: %s\n", id_, peername_.c_str(),
                             std::strerror(err));
                requestClose(true);
                return -1;
            case AtOnce::over_limit:
                return closeOverLimitOnce(limit);
        }
    }

    if (out_.size() + n > limit) {
        lock.unlock();
        return closeOverLimitOnce(limit);
    }
    if (slice)
        out_.append(*slice);
    else
        out_.append(bytes, n);
    scheduleFlushLocked();
    return size;
}

Channel::AtOnce Channel::sendAtOnceLocked(const char* bytes, size_t size, const SharedSlice* slice,
                                          size_t limit, int& err) {
    ssize_t n;
    do {
        n = ::send(fd_.load(std::memory_order_relaxed), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        detail::count_send();
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == size) return AtOnce::sent;
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            closing_ = true;
            status_.store(CLOSED, std::memory_order_release);
            return AtOnce::failed;
        }
        n = 0;
    }
    const size_t sent = static_cast<size_t>(n);
    if (size - sent > limit) return AtOnce::over_limit;
    out_.startInFlight(bytes, size, sent, slice);
    write_waiting_ = true;
    return AtOnce::rest_queued;
}

void Channel::scheduleFlushLocked() {
    if (flush_scheduled_ || write_waiting_) return;
    flush_scheduled_ = true;
    if (EventLoop* here = EventLoop::current()) {
        // A loop thread writing: collected, handed over with the others.
        detail::deferFlush(here, shared_from_this());
    } else {
        // Posted under out_mutex_: the loop outlives every open channel,
        // and closing takes out_mutex_, so the loop is alive here.
        boost::asio::post(loop_->io_context(),
                          [self = shared_from_this()]() { detail::ChannelIo::flush(self); });
    }
}

int Channel::closeOverLimitOnce(size_t limit) {
    {
        cp::lock_guard lock(out_mutex_);
        if (closing_) return -1;
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
        out_.withdraw();
    }
    detail::count_closed_over_limit();
    logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                 "channel %u (%s): peer does not read, output limit of %zu bytes reached, closing "
                 "the connection\n",
                 id_, peername_.c_str(), limit);
    requestClose(true, true);
    return -1;
}

void Channel::closeOverLimit(size_t limit) {
    if (backend_) {
        backend_->closeOverLimit(limit);
        return;
    }
    (void)closeOverLimitOnce(limit);
}

void Channel::close() {
    if (backend_) {
        backend_->close();
        return;
    }
    {
        cp::lock_guard lock(out_mutex_);
        if (closing_) return;
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
    }
    requestClose(false);
}

void Channel::requestClose(bool discard_output, bool over_limit) {
    // closing_ is set, so no writer touches the loop any more; the server
    // keeps the loop alive until the close below has run.
    boost::asio::post(loop_->io_context(),
                      [self = shared_from_this(), discard_output, over_limit]() {
                          self->closeInLoop(discard_output);
                          if (over_limit) run_closed_over_limit_hook();
                      });
}

void Channel::closeInLoop(bool discard_output) {
    if (!io_) return;
    loop_->assertInLoopThread();
    {
        cp::lock_guard lock(out_mutex_);
        closing_ = true;
        status_.store(CLOSED, std::memory_order_release);
        if (!discard_output) {
            // One last non-blocking attempt to pass on what is queued.
            iovec iov[detail::kMaxIov];
            const int cnt = out_.gatherAll(iov, detail::kMaxIov);
            if (cnt > 0)
                (void)detail::ChannelIo::sendv(fd_.load(std::memory_order_relaxed), iov, cnt);
        }
        out_.clear();
        write_waiting_ = false;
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

// ---------------------------------------------------------------------------
// SocketChannel

SocketChannel::SocketChannel(EventLoop* loop, int fd, uint32_t id) : Channel(loop, fd, id) {}

SocketChannel::SocketChannel(std::shared_ptr<ChannelBackend> backend, uint32_t id)
    : Channel(std::move(backend), id) {}

SocketChannel::~SocketChannel() = default;

bool SocketChannel::isConnected() const {
    if (backend_) return backend_->isOpened();
    return status() == CONNECTED;
}

std::string SocketChannel::peeraddr() const {
    if (backend_) return backend_->peeraddr();
    return peeraddr_;
}

}  // namespace hv
