#pragma once
// hv::Channel / hv::SocketChannel: one connection.
//
// A channel is either a socket served by an EventLoop (made by a server) or
// backed by a ChannelBackend (made by the host for clients that reach it
// another way, e.g. WebSocket).
//
// Thread rules:
//   id(), fd(), peeraddr(), localaddr()         any thread (fixed at creation)
//   isOpened(), isConnected(), isClosed()       any thread
//   write(), close()                            any thread
//   setMaxWriteBufsize()                        any thread
//   context pointer get/set/new/delete          any thread (guarded by context_mutex_)
//   onread / onwrite / onclose, startRead()     loop thread only (servers set
//                                               them before the channel is
//                                               handed to user code)
//
// Writing. The bytes of one write() call join the channel's output queue
// whole (OutputQueue.h, guarded by out_mutex_; copied bytes share pieces
// of up to kMaxOwnedPieceBytes, adjacent slices one piece). The bytes of
// one call reach the peer contiguously. Calls reach it in the order they
// were made. write() never blocks. On the loop thread with nothing queued,
// write() sends at once. Otherwise the first write into an empty queue
// schedules one flush on the loop, and later writes only append. A flush
// sends what is queued with one system call for up to 64 pieces, and more
// calls while pieces and room in the socket are left.
//
// Hand-over. A write made on a loop thread does not schedule its flush
// itself: the thread collects the channels it wrote to (write_batch.h).
// It hands them to their loop after the read being dispatched, or when the
// writing handler returns. That costs one task per loop, and one system
// call per channel for everything one read fanned out. The writing thread
// sends a channel itself when that channel has at most
// kWriterSendPerChannel bytes waiting and the hand-over has sent less than
// kWriterSendBudget, so that a single event does not wait for the loop to
// wake. A hand-over of kSharedHandOverFrom channels or more is shared: the
// channels' loop is woken at once, and it and the writing thread take
// channels from one list. Each channel is sent by one of them.
//
// Shared slices. write(const SharedSlice&) queues the slice by reference.
// A slice adjacent to the one queued before it extends that piece. A
// channel keeps at most kMaxSlicePieces slice pieces waiting, which bounds
// the blocks it keeps alive. Further slices are copied.
//
// Output limit. The bytes waiting for a peer are bounded by
// setMaxWriteBufsize() (default 16 MiB). A write that would pass it returns
// -1, the channel is closed and an error line naming the peer is logged.
// The limit counts what this channel has waiting, shared slices included;
// the process total (OutputTotal.h) counts a shared block once, however
// many channels hold it. After such a channel has been closed (a write
// past its limit, or closeOverLimit()), the process's closed-over-limit
// hook runs (setClosedOverLimitHook below), e.g. to have the allocator give
// back what the channel held.
//
// Closing. close() stops reading at once (on the loop), makes one last
// non-blocking attempt to send what is pending, closes the descriptor and
// then calls onclose on the loop thread. Writes after close() return -1.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hv/Buffer.h"
#include "hv/EventLoop.h"
#include "hv/OutputQueue.h"
#include "hv/OutputTotal.h"
#include "hv/SharedSlice.h"
#include "hv/hloop.h"
#include "hv/metrics.h"
#include "thread_annotations.h"

namespace hv {

#define DEFAULT_MAX_WRITE_BUFSIZE (16u << 20)  // 16 MiB

// What a channel that is not a socket of ours writes through. Every
// operation may be called from any thread; write() takes the bytes of one
// call whole and keeps calls in order. write() returns the byte count, or -1
// when the backend is not open.
//
// writeSlice() may keep the slice instead of copying its bytes (by default
// it copies, through write(data, size)); pending() is what the
// backend holds for its peer, the figure of the channel's writeBufsize().
class ChannelBackend {
  public:
    virtual int write(const void* data, int size) = 0;
    virtual int writeSlice(const SharedSlice& slice);
    virtual size_t pending() const { return 0; }
    // Closes the backend as one whose peer does not read (see
    // Channel::closeOverLimit); by default a plain close().
    virtual void closeOverLimit(size_t limit) {
        (void)limit;
        close();
    }
    virtual void close() = 0;
    virtual std::string peeraddr() const = 0;
    virtual bool isOpened() const = 0;
    virtual ~ChannelBackend();
};

namespace detail {
struct ChannelIo;
class TcpServerCore;

}  // namespace detail

class Channel : public std::enable_shared_from_this<Channel> {
  public:
    enum Status {
        CLOSED = 0,
        OPENED,
        CONNECTING,
        CONNECTED,
        DISCONNECTED,
    };

    // A socket channel over the connected, non-blocking descriptor `fd`,
    // served by `loop` (which must outlive the channel's open period). The
    // channel owns fd from here on. id 0 takes the next process-wide id.
    Channel(EventLoop* loop, int fd, uint32_t id = 0);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Unique per process (not the descriptor).
    uint32_t id() const { return id_; }
    // The descriptor, -1 once closed or for a channel with a backend.
    int fd() const { return fd_.load(std::memory_order_relaxed); }
    int status() const { return status_.load(std::memory_order_acquire); }

    bool isOpened() const;
    bool isClosed() const { return !isOpened(); }

    // Returns size when the bytes were accepted, -1 when the channel is not
    // open or the output limit would be passed.
    int write(const void* data, int size);
    int write(const std::string& str) { return write(str.data(), static_cast<int>(str.size())); }
    int write(Buffer* buf) { return write(buf->data(), static_cast<int>(buf->size())); }
    // The same for the bytes of a slice, queued without a copy.
    int write(const SharedSlice& slice);

    // Slice pieces a channel keeps waiting at most, and the largest piece
    // that copied bytes are kept in (see OutputQueue.h).
    static constexpr size_t kMaxSlicePieces = detail::OutputQueue::kMaxSlicePieces;
    static constexpr size_t kMaxOwnedPieceBytes = detail::OutputQueue::kMaxOwnedPieceBytes;
    // The hand-over of a writing loop (see "Hand-over" above): the most
    // bytes waiting on a channel that the writing thread sends itself, the
    // most it sends itself over one hand-over, and the channels from which
    // on a hand-over is shared with the channels' loop.
    static constexpr size_t kWriterSendPerChannel = 16 * 1024;
    static constexpr size_t kWriterSendBudget = 64 * 1024;
    static constexpr size_t kSharedHandOverFrom = 16;

    void close() EXCLUDES(out_mutex_);
    // Closes the channel as one whose peer does not read, dropping what is
    // queued, with the output limit's error line naming `limit` (e.g. the
    // process-wide ceiling of OutputTotal.h).
    void closeOverLimit(size_t limit) EXCLUDES(out_mutex_);

    void setMaxWriteBufsize(uint32_t size) {
        max_write_bufsize_.store(size, std::memory_order_relaxed);
    }
    uint32_t maxWriteBufsize() const { return max_write_bufsize_.load(std::memory_order_relaxed); }
    // Bytes accepted by write() and not yet handed to the kernel.
    size_t writeBufsize() const EXCLUDES(out_mutex_);

    // Splitting of what is read; loop thread only, before startRead().
    void setUnpack(const unpack_setting_t* setting);
    // Starts reading; loop thread only.
    void startRead();

    // Context pointer: any thread.
    void setContextPtr(const std::shared_ptr<void>& ctx) {
        cp::lock_guard lock(context_mutex_);
        context_ = ctx;
    }
    std::shared_ptr<void> contextPtr() const {
        cp::lock_guard lock(context_mutex_);
        return context_;
    }
    template <class T>
    std::shared_ptr<T> newContextPtr() {
        std::shared_ptr<T> ctx = std::make_shared<T>();
        setContextPtr(ctx);
        return ctx;
    }
    template <class T>
    std::shared_ptr<T> getContextPtr() const {
        return std::static_pointer_cast<T>(contextPtr());
    }
    void deleteContextPtr() { setContextPtr(nullptr); }

    // Loop thread only. onread gets each read (mode none) or each package.
    std::function<void(Buffer*)> onread;
    // Called after queued or sent bytes have been handed to the kernel.
    std::function<void(Buffer*)> onwrite;
    // Called once, after the descriptor has been closed.
    std::function<void()> onclose;

  protected:
    // A channel with a backend (see SocketChannel).
    Channel(std::shared_ptr<ChannelBackend> backend, uint32_t id);

    std::shared_ptr<ChannelBackend> backend_;
    std::string peeraddr_;
    std::string localaddr_;
    // Who the peer is in this channel's log lines: its address, or for a
    // UNIX client "unix, uid U pid P" as the host's lines name it. Set
    // once, in the constructor.
    std::string peername_;

  private:
    friend struct detail::ChannelIo;
    friend class detail::TcpServerCore;
    int writeSocket(const char* data, int size, const SharedSlice* slice) EXCLUDES(out_mutex_);
    // writeSocket's send at once (on the loop, nothing queued): what became
    // of the bytes. `err` is the errno of a failure.
    enum class AtOnce { sent, rest_queued, failed, over_limit };
    AtOnce sendAtOnceLocked(const char* data, size_t size, const SharedSlice* slice, size_t limit,
                            int& err) REQUIRES(out_mutex_);
    // writeSocket's flush for bytes just queued: scheduled unless one is.
    void scheduleFlushLocked() REQUIRES(out_mutex_);
    int closeOverLimitOnce(size_t limit) EXCLUDES(out_mutex_);
    void closeInLoop(bool discard_output) EXCLUDES(out_mutex_);
    // over_limit: a close over limit, after which the closed-over-limit hook runs.
    void requestClose(bool discard_output, bool over_limit = false);

    EventLoop* loop_ = nullptr;
    uint32_t id_;
    std::atomic<int> fd_{-1};
    std::atomic<int> status_{CLOSED};
    std::atomic<uint32_t> max_write_bufsize_{DEFAULT_MAX_WRITE_BUFSIZE};

    // Write path. The queue last: the loop reads its end without the lock
    // (see OutputQueue.h).
    mutable cp::mutex out_mutex_;
    bool flush_scheduled_ GUARDED_BY(out_mutex_) = false;
    bool write_waiting_ GUARDED_BY(out_mutex_) = false;  // waiting for the socket to drain
    bool closing_ GUARDED_BY(out_mutex_) = false;
    // Set by startRead(): a writing loop may send small hand-overs itself.
    std::atomic<bool> writer_may_send_{false};
    detail::OutputQueue out_ GUARDED_BY(out_mutex_);

    mutable cp::mutex context_mutex_;
    std::shared_ptr<void> context_ GUARDED_BY(context_mutex_);

    // Loop thread only.
    std::unique_ptr<detail::ChannelIo> io_;
    std::function<void(size_t)> on_bytes_read;  // server counters
};

typedef std::shared_ptr<Channel> ChannelPtr;

// The process's closed-over-limit hook: runs once for every socket channel
// closed over an output limit (see "Output limit" above), on that channel's loop
// thread, after its descriptor has been closed, what it had queued let go
// of and its onclose called. Channels backed by a ChannelBackend are left
// to their backend. An empty function removes the hook. Any thread; a
// close over limit already under way may still run the hook that was set before.
void setClosedOverLimitHook(std::function<void()> hook);

class SocketChannel : public Channel {
  public:
    // A socket channel (see Channel); what servers make for each accepted
    // connection. A TSocketChannel of a server must offer this constructor.
    SocketChannel(EventLoop* loop, int fd, uint32_t id = 0);
    // A channel that routes write/close/isOpened/peeraddr to `backend`.
    // id 0 takes the next process-wide id; any other id is used as is.
    explicit SocketChannel(std::shared_ptr<ChannelBackend> backend, uint32_t id = 0);
    ~SocketChannel() override;

    // Connected: open and past connection set-up.
    bool isConnected() const;
    std::string peeraddr() const;
    std::string localaddr() const { return localaddr_; }
};

typedef std::shared_ptr<SocketChannel> SocketChannelPtr;

}  // namespace hv
