#pragma once
// The byte stream under a WebSocket session: a TCP socket with one ordered
// queue for everything the connection sends. Beast's websocket::stream runs
// on it as its next layer; what Beast writes (the answer to the upgrade,
// pings, pongs, the closing frame) is copied into the queue and its write
// completes at once, and the session queues whole frames into the same
// queue, events by reference (frames that many sessions share, see
// ws_frames.h). The queue goes out in gathered writes, many frames per
// system call, so bytes of different frames never interleave.
//
// Beast closes the connection through async_teardown(), which waits until
// the queue has gone out (a closing frame queued behind events reaches the
// peer before the socket is shut).
//
// A plain socket, not Beast's tcp_stream: the websocket stream keeps its own
// timeouts, and the tcp_stream's state and its layer in the read that waits
// on every connection cost an idle client about 0.6 KB. The queue holds no
// memory while it is empty.
//
// In the process's output total (hv/OutputTotal.h) the wire counts the
// bytes it holds of its own; the frames it holds by reference count
// themselves, once for all wires. pending() is this client's own view:
// everything queued, shared frames included.
//
// Thread rules:
//   queue_shared(), queue_copy(), pending(), discard()   any thread (guarded by mutex_)
//   set_owner(), set_on_failed()                         before the first write
//   the stream operations and next_layer()               the session's strand only

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/container/deque.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hv/OutputTotal.h"
#include "hv/SharedSlice.h"
#include "thread_annotations.h"

namespace webconfigd {

class ws_wire {
  public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using executor_type = next_layer_type::executor_type;

    explicit ws_wire(boost::asio::ip::tcp::socket&& socket);
    ws_wire(const ws_wire&) = delete;
    ws_wire& operator=(const ws_wire&) = delete;

    executor_type get_executor() { return stream_.get_executor(); }
    next_layer_type& next_layer() { return stream_; }
    const next_layer_type& next_layer() const { return stream_; }

    // Sends hold `owner` (the session that holds this wire) alive.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    // Called on the strand when a send fails (the connection is lost).
    void set_on_failed(std::function<void()> f) { on_failed_ = std::move(f); }
    // Called on the strand with the frames and bytes of each send.
    void set_on_sent(std::function<void(size_t frames, size_t bytes)> f) {
        on_sent_ = std::move(f);
    }

    // The closing frame that Beast writes next carries `code` instead of
    // the one it would echo (and no reason). Strand only.
    void answer_next_close_with(uint16_t code) { close_code_ = code; }

    // Queues `frames` whole frames; false (nothing queued) once the wire is
    // closed or has failed.
    bool queue_shared(const hv::SharedSlice& s, size_t frames) EXCLUDES(mutex_);
    bool queue_copy(const void* p, size_t n, size_t frames) EXCLUDES(mutex_);
    // Bytes queued and not yet handed to the kernel.
    size_t pending() const EXCLUDES(mutex_);
    // Drops what is queued (bytes that a send has in hand go when it ends,
    // but leave the output total now) and refuses what comes; the
    // connection is being closed over its limit.
    void discard() EXCLUDES(mutex_);

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        return stream_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    // Beast's own writes: copied into the queue, complete at once.
    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, size_t)>(
            [this](auto h, const ConstBuffers& b) {
                std::string bytes;
                bytes.reserve(boost::asio::buffer_size(b));
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b); ++it) {
                    const boost::asio::const_buffer c = *it;
                    bytes.append(static_cast<const char*>(c.data()), c.size());
                }
                const size_t n = bytes.size();
                replace_close_code(bytes);
                const bool ok = queue_owned(std::move(bytes), 0);
                auto ex = boost::asio::get_associated_executor(h, get_executor());
                boost::asio::post(
                    ex, boost::beast::bind_front_handler(
                            std::move(h),
                            ok ? boost::beast::error_code{}
                               : boost::beast::error_code(boost::asio::error::broken_pipe),
                            ok ? n : 0));
            },
            handler, buffers);
    }

    // Beast's closing of the connection, once the queue has gone out.
    template <class TeardownHandler>
    void async_teardown(boost::beast::role_type role, TeardownHandler&& handler) {
        auto h =
            std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
        when_sent([this, role, h] {
            boost::beast::websocket::async_teardown(role, stream_, std::move(*h));
        });
    }

  private:
    struct piece {
        hv::QueuedSlice slice;  // in use when it holds a block
        std::string owned;
        size_t sent = 0;    // bytes of it already handed to the kernel
        size_t frames = 0;  // whole frames in it
        const char* data() const { return slice ? slice.data() : owned.data(); }
        size_t size() const { return slice ? slice.size() : owned.size(); }
    };

    bool queue_owned(std::string bytes, size_t frames) EXCLUDES(mutex_);
    // Applies answer_next_close_with() to a closing frame at the start of
    // `bytes` (a server's frame: not masked).
    void replace_close_code(std::string& bytes);
    uint16_t close_code_ = 0;  // strand only; 0: none to replace
    // Starts a send unless one runs.
    void kick_locked() REQUIRES(mutex_);
    void send_some() EXCLUDES(mutex_);
    void on_sent(const boost::beast::error_code& ec, size_t n) EXCLUDES(mutex_);
    // Runs f on the strand once nothing is queued (at once if so).
    void when_sent(std::function<void()> f) EXCLUDES(mutex_);

    next_layer_type stream_;
    std::weak_ptr<void> owner_;
    std::function<void()> on_failed_;
    std::function<void(size_t, size_t)> on_sent_;

    mutable cp::mutex mutex_;
    // A deque: a send holds pointers into its pieces, and adding at the back
    // moves none; it frees its blocks when it runs empty.
    boost::container::deque<piece> queue_ GUARDED_BY(mutex_);
    size_t pending_ GUARDED_BY(mutex_) = 0;
    // The sizes of the owned pieces of queue_ (0 once discarded); in the
    // process total through share_.
    size_t owned_ GUARDED_BY(mutex_) = 0;
    hv::PendingOutputShare share_ GUARDED_BY(mutex_);
    size_t in_flight_ GUARDED_BY(mutex_) = 0;  // pieces a send has in hand
    bool sending_ GUARDED_BY(mutex_) = false;  // a send runs or is posted
    bool closed_ GUARDED_BY(mutex_) = false;
    std::vector<std::function<void()>> drained_ GUARDED_BY(mutex_);  // when_sent() waiters
    // Strand only.
    std::vector<boost::asio::const_buffer> buffers_;
};

// Beast finds these by argument-dependent lookup.
void teardown(boost::beast::role_type role, ws_wire& wire, boost::beast::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ws_wire& wire, TeardownHandler&& handler) {
    wire.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace webconfigd
