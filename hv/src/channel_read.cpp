// Channels: reading and delimiter splitting.

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "channel_io.h"
#include "delimiter_scan.h"
#include "hv/EventLoop.h"
#include "hv/hlog.h"

namespace hv {
namespace detail {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeup = 16;
constexpr size_t kKeepCapacity = 256 * 1024;  // larger idle buffers are released

// Length of the first package in p[0..n) (its delimiter included), or 0
// when p[0..n) holds no complete delimiter. The search starts at `from`.
inline size_t package_end(const char* p, size_t n, size_t from, const unsigned char* delim,
                          size_t dlen) {
    const size_t at = delimiter_scan::find(p, n, from, reinterpret_cast<const char*>(delim), dlen);
    return at == delimiter_scan::npos ? 0 : at + dlen;
}

// See EventLoop::queueAfterRead.
thread_local std::vector<Functor> t_after_read;
thread_local bool t_in_read = false;

void runAfterRead() {
    while (!t_after_read.empty()) {
        std::vector<Functor> now;
        now.swap(t_after_read);
        for (auto& fn : now) fn();
    }
}

// Marks the dispatch of one read on this thread.
struct InRead {
    InRead() { t_in_read = true; }
    ~InRead() { t_in_read = false; }
};

}  // namespace

void ChannelIo::armRead(const std::shared_ptr<Channel>& self) {
    ChannelIo* io = of(*self);
    if (!io) return;
    io->sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [self](const boost::system::error_code& ec) {
                          if (ec) return;
                          onReadable(self);
                      });
}

void ChannelIo::onReadable(const std::shared_ptr<Channel>& self) {
    Channel& ch = *self;
    static thread_local std::vector<char> scratch(kReadChunk);
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        if (!of(ch) || ch.status() != Channel::CONNECTED) return;
        const int fd = ch.fd();
        ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            if (ch.on_bytes_read) ch.on_bytes_read(static_cast<size_t>(n));
            {
                InRead reading;
                dispatchRead(ch, scratch.data(), static_cast<size_t>(n));
            }
            runAfterRead();
            // What this read fanned out goes to the peers before the
            // next read is taken.
            flushDeferred();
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
                     ch.id(), ch.peername_.c_str(), std::strerror(errno));
        ch.closeInLoop(true);
        return;
    }
    // Still readable: let the loop's other work run first.
    boost::asio::post(ch.loop_->io_context(), [self]() { onReadable(self); });
}

void ChannelIo::emit(Channel& ch, const char* data, size_t len) {
    if (!ch.onread) return;
    HBuf buf(const_cast<char*>(data), len);
    ch.onread(&buf);
}

// Hands one read to the splitting, which calls onread per package.
void ChannelIo::dispatchRead(Channel& ch, const char* data, size_t len) {
    ChannelIo& io = *of(ch);
    if (!io.delimited) {
        emit(ch, data, len);
        return;
    }
    const unsigned char* delim = io.unpack.delimiter;
    const size_t dlen = io.unpack.delimiter_bytes;
    const size_t max = io.unpack.package_max_length;

    // Fast path: nothing held over, split packages straight from the read.
    const char* p = data;
    size_t left = len;
    if (io.partial.empty()) {
        while (left > 0) {
            size_t end = package_end(p, left < max ? left : max, 0, delim, dlen);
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
        io.scanned = delimiter_scan::resume_at(left, dlen);
        return;
    }

    io.partial.append(data, len);
    size_t start = 0;
    while (start < io.partial.size()) {
        const size_t avail = io.partial.size() - start;
        const size_t from = io.scanned > start ? io.scanned - start : 0;
        size_t end =
            package_end(io.partial.data() + start, avail < max ? avail : max, from, delim, dlen);
        if (end == 0) {
            if (avail >= max) {
                overflow(ch, max);
                return;
            }
            io.scanned = start + delimiter_scan::resume_at(avail, dlen);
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
    if (io.partial.empty() && io.partial.capacity() > kKeepCapacity) std::string().swap(io.partial);
}

void ChannelIo::overflow(Channel& ch, size_t max) {
    logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                 "channel %u (%s): package longer than %zu bytes, closing the connection\n",
                 ch.id(), ch.peername_.c_str(), max);
    ch.closeInLoop(true);
}

}  // namespace detail

void EventLoop::queueAfterRead(Functor fn) {
    assertInLoopThread();
    if (!fn) return;
    detail::t_after_read.push_back(std::move(fn));
    // In a read, the read's end runs it; else one task runs what is queued.
    if (detail::t_in_read || detail::t_after_read.size() > 1) return;
    boost::asio::post(io_context(), [] { detail::runAfterRead(); });
}

void Channel::setUnpack(const unpack_setting_t* setting) {
    if (!io_) return;
    loop_->assertInLoopThread();
    detail::ChannelIo& io = *io_;
    io.delimited = false;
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
            io.delimited = true;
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
    if (!io_) return;
    loop_->assertInLoopThread();
    if (io_->reading) return;
    io_->reading = true;
    // The callbacks are set by now; a channel that reports completed writes
    // is sent only by its loop, where onwrite runs.
    writer_may_send_.store(!onwrite, std::memory_order_relaxed);
    detail::ChannelIo::armRead(shared_from_this());
}

}  // namespace hv
