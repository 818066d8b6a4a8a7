#pragma once
// hv::TcpServerEventLoopTmpl / hv::TcpServerTmpl: a stream server (TCP or
// UNIX-domain) that accepts connections and serves each on an event loop.
//
// TcpServerEventLoopTmpl accepts on a loop that it is given (or makes, but
// does not run); TcpServerTmpl owns that loop and the thread that runs it.
// With setThreadNum(0) accepting, reading and every callback run on that one
// loop thread; with N > 0 the server runs N worker loops of its own and
// spreads connections over them (round robin); accepting stays on the first
// loop.
//
// Thread rules:
//   createsocket(), closesocket(), setThreadNum(), setMaxConnectionNum(),
//   setUnpack(), the public settings and the callback members
//                                    before start() only
//   start(), stop(), destructor      the owning thread (not a loop thread of
//                                    this server)
//   connectionNum(), foreachChannel(), broadcast(), metrics(), loop()
//                                    any thread
//   onConnection, onMessage, onWriteComplete run on the loop thread of the
//   connection.
//
// onConnection is called once a connection has been accepted (after its
// splitting is set and reading has begun) and again after it has closed
// (channel->isConnected() is false then). stop() closes every connection,
// stops the loops (joining the threads when asked) and closes the listening
// socket.
//
// TSocketChannel must derive from SocketChannel and offer the constructor
// TSocketChannel(EventLoop* loop, int fd).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hv/Buffer.h"
#include "hv/Channel.h"
#include "hv/EventLoop.h"
#include "hv/EventLoopThread.h"
#include "hv/hloop.h"
#include "hv/metrics.h"

namespace hv {

namespace detail {

// The type-independent part of a server; the templates forward to it.
class TcpServerCore {
  public:
    typedef std::function<SocketChannelPtr(EventLoop* loop, int fd)> ChannelFactory;
    typedef std::function<void(const SocketChannelPtr&)> ConnectionHook;
    typedef std::function<void(const SocketChannelPtr&, Buffer*)> MessageHook;

    struct Hooks {
        ChannelFactory make_channel;
        ConnectionHook on_connection;
        MessageHook on_message;
        MessageHook on_write_complete;
        // True when on_write_complete has a user callback behind it.
        std::function<bool()> wants_write_complete;
        // Read at each accept (set before start() only).
        const unpack_setting_t* unpack = nullptr;
        const uint32_t* max_connections = nullptr;
    };

    TcpServerCore(EventLoopPtr acceptor_loop, Hooks hooks);
    ~TcpServerCore();
    TcpServerCore(const TcpServerCore&) = delete;
    TcpServerCore& operator=(const TcpServerCore&) = delete;

    // Returns the listening descriptor or -1 (logged); *bound_port gets the
    // port actually bound (TCP) or -1 (UNIX-domain).
    int createsocket(int port, const char* host, int* bound_port);
    void closesocket();
    int listenfd() const;
    void setThreadNum(int num);
    void start(bool wait_threads_started);
    // stop_acceptor_loop: also stop the acceptor loop (when the server owns
    // it); with wait, the caller joins that loop's thread afterwards.
    void stop(bool wait_threads_stopped, bool stop_acceptor_loop);
    size_t connectionNum() const;
    void foreachChannel(const std::function<void(const SocketChannelPtr&)>& fn) const;
    EventLoopPtr loop(int idx) const;
    ServerMetrics metrics() const;
    void setMessagesCountedByCallback(bool on);
    void addMessagesReceived(uint64_t n);

    struct State;

  private:
    EventLoopPtr acceptor_;
    std::shared_ptr<State> s_;
};

}  // namespace detail

template <class TSocketChannel = SocketChannel>
class TcpServerEventLoopTmpl {
  public:
    typedef std::shared_ptr<TSocketChannel> TSocketChannelPtr;

    explicit TcpServerEventLoopTmpl(EventLoopPtr loop = nullptr)
        : core_(loop ? loop : std::make_shared<EventLoop>(), makeHooks()) {}
    virtual ~TcpServerEventLoopTmpl() { core_.stop(true, false); }
    TcpServerEventLoopTmpl(const TcpServerEventLoopTmpl&) = delete;
    TcpServerEventLoopTmpl& operator=(const TcpServerEventLoopTmpl&) = delete;

    // idx -1: the loop for the next connection (round robin over the
    // workers, the acceptor loop when there are none); idx >= 0: that
    // worker loop, or the acceptor loop when there is no such worker.
    EventLoopPtr loop(int idx = -1) { return core_.loop(idx); }

    // port >= 0: TCP socket on host:port (0: any free port; `port` is set to
    // the bound port). port -1: UNIX-domain stream socket bound and listening
    // at the path `host` (an existing file there is not removed). Returns
    // the listening descriptor, or a negative value (logged).
    int createsocket(int port_, const char* host_ = "0.0.0.0") {
        this->host = host_ ? host_ : "";
        int bound = port_;
        listenfd = core_.createsocket(port_, host_, &bound);
        this->port = bound;
        return listenfd;
    }
    void closesocket() {
        core_.closesocket();
        listenfd = -1;
    }

    void setMaxConnectionNum(uint32_t num) { max_connections = num; }
    void setThreadNum(int num) { core_.setThreadNum(num); }
    // Copies *setting (nullptr: back to mode none).
    void setUnpack(unpack_setting_t* setting) {
        unpack_setting = setting ? *setting : unpack_setting_t();
    }

    void start(bool wait_threads_started = true) { core_.start(wait_threads_started); }
    void stop(bool wait_threads_stopped = true) { core_.stop(wait_threads_stopped, false); }

    size_t connectionNum() const { return core_.connectionNum(); }
    // Calls fn for every open connection (a snapshot; fn may write to or
    // close channels). Returns the number of channels visited.
    int foreachChannel(std::function<void(const TSocketChannelPtr& channel)> fn) const {
        int n = 0;
        core_.foreachChannel([&](const SocketChannelPtr& ch) {
            ++n;
            fn(std::static_pointer_cast<TSocketChannel>(ch));
        });
        return n;
    }
    int broadcast(const void* data, int size) {
        return foreachChannel([data, size](const TSocketChannelPtr& ch) { ch->write(data, size); });
    }
    int broadcast(const std::string& str) { return broadcast(str.data(), (int)str.size()); }

    ServerMetrics metrics() const { return core_.metrics(); }
    // (Extension) For a server without splitting whose message callback
    // splits the reads itself: metrics().messages_received then counts
    // what the callback reports with addMessagesReceived() instead of
    // reads. The first before start() only; the second any thread.
    void setMessagesCountedByCallback(bool on) { core_.setMessagesCountedByCallback(on); }
    void addMessagesReceived(uint64_t n) { core_.addMessagesReceived(n); }

    std::string host;
    int port = 0;
    int listenfd = -1;
    uint32_t max_connections = INFINITE;  // no limit
    unpack_setting_t unpack_setting;

    std::function<void(const TSocketChannelPtr&)> onConnection;
    std::function<void(const TSocketChannelPtr&, Buffer*)> onMessage;
    std::function<void(const TSocketChannelPtr&, Buffer*)> onWriteComplete;

  protected:
    detail::TcpServerCore core_;

  private:
    detail::TcpServerCore::Hooks makeHooks() {
        detail::TcpServerCore::Hooks h;
        h.make_channel = [](EventLoop* l, int fd) -> SocketChannelPtr {
            return std::make_shared<TSocketChannel>(l, fd);
        };
        h.on_connection = [this](const SocketChannelPtr& ch) {
            if (onConnection) onConnection(std::static_pointer_cast<TSocketChannel>(ch));
        };
        h.on_message = [this](const SocketChannelPtr& ch, Buffer* buf) {
            if (onMessage) onMessage(std::static_pointer_cast<TSocketChannel>(ch), buf);
        };
        h.on_write_complete = [this](const SocketChannelPtr& ch, Buffer* buf) {
            if (onWriteComplete) onWriteComplete(std::static_pointer_cast<TSocketChannel>(ch), buf);
        };
        h.wants_write_complete = [this]() { return static_cast<bool>(onWriteComplete); };
        h.unpack = &unpack_setting;
        h.max_connections = &max_connections;
        return h;
    }
};

template <class TSocketChannel = SocketChannel>
class TcpServerTmpl : private EventLoopThread, public TcpServerEventLoopTmpl<TSocketChannel> {
  public:
    explicit TcpServerTmpl(EventLoopPtr loop = nullptr)
        : EventLoopThread(loop), TcpServerEventLoopTmpl<TSocketChannel>(EventLoopThread::loop()) {}
    ~TcpServerTmpl() override { stop(true); }

    EventLoopPtr loop(int idx = -1) { return TcpServerEventLoopTmpl<TSocketChannel>::loop(idx); }

    // Queues the start of accepting on the server's loop, starts the worker
    // threads and the server's thread; with wait_threads_started returns once
    // every loop runs.
    void start(bool wait_threads_started = true) {
        TcpServerEventLoopTmpl<TSocketChannel>::start(wait_threads_started);
        EventLoopThread::start(wait_threads_started);
    }
    // Closes every connection, stops the loops and closes the listening
    // socket; with wait_threads_stopped, returns once the threads have ended.
    void stop(bool wait_threads_stopped = true) {
        this->core_.stop(wait_threads_stopped, true);
        if (wait_threads_stopped) EventLoopThread::stop(true);
        this->listenfd = this->core_.listenfd();
    }
};

typedef TcpServerTmpl<SocketChannel> TcpServer;

}  // namespace hv
