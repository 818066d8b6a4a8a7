// The type-independent part of the stream servers: accepting, handing
// connections to loops, the connection table, stopping (listening sockets
// are made in listen_socket.cpp). Somewhat over 400 lines: the server state
// and its stop sequence share their locks and are read together.

#include "hv/TcpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hv/hlog.h"
#include "listen_socket.h"
#include "log_throttle.h"
#include "thread_annotations.h"

namespace hv {
namespace detail {

namespace {
// Connections taken per wakeup of the listening socket. Few, and the next
// ones are taken only after the loop has looked for ready sockets again:
// the reads (and closes) of the connections already taken run between two
// such turns, so on a server without worker threads a client that closes
// each connection before it opens the next has at most twice this many
// counted open, however slow the loop.
constexpr int kAcceptsPerWakeup = 4;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
}  // namespace

// The servers of the process, for server_metrics(). An entry dies with its
// server's state; dead entries are dropped when the next one is added.
struct ServerRegistry {
    struct Entry {
        std::weak_ptr<TcpServerCore::State> state;
        std::string address;
    };
    cp::mutex mutex;
    std::vector<Entry> entries GUARDED_BY(mutex);

    static ServerRegistry& get() {
        static ServerRegistry* registry = new ServerRegistry;  // never destroyed: used at exit
        return *registry;
    }
    void add(const std::shared_ptr<TcpServerCore::State>& state, const std::string& address) {
        cp::lock_guard lock(mutex);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) {
                                         const auto live = e.state.lock();
                                         return !live || live == state;
                                     }),
                      entries.end());
        entries.push_back(Entry{state, address});
    }
};

struct TcpServerCore::State : std::enable_shared_from_this<State> {
    State(EventLoop* loop, Hooks h) : acceptor(loop), hooks(std::move(h)) {}

    // Handlers queued on the loops hold the state, so the state holds no
    // loop by a shared reference (that would be a cycle through the loop's
    // queue). The acceptor loop is owned by TcpServerCore (or its caller).
    EventLoop* acceptor;
    Hooks hooks;

    // Listening socket: set up before start(), used on the acceptor loop.
    std::atomic<int> listenfd{-1};
    std::unique_ptr<boost::asio::posix::stream_descriptor> listen_sd;
    std::unique_ptr<boost::asio::steady_timer> retry_timer;
    // The line of failed accepts, once a run of them (until accept works
    // again), and of refusals past max_connections, at most one a second.
    // Acceptor loop only.
    log_throttle accept_failures{log_throttle::clock::duration::max()};
    log_throttle refusals{std::chrono::seconds(1)};
    std::atomic<bool> accepting{false};
    std::atomic<bool> stopped{false};

    int thread_num = 0;  // before start() only
    mutable cp::mutex workers_mutex;
    std::vector<std::unique_ptr<EventLoopThread>> workers GUARDED_BY(workers_mutex);
    std::atomic<size_t> next_worker{0};

    mutable cp::mutex channels_mutex;
    std::map<uint32_t, SocketChannelPtr> channels GUARDED_BY(channels_mutex);
    std::atomic<size_t> connection_num{0};

    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> messages_received{0};
    std::atomic<bool> callback_counts{false};  // see setMessagesCountedByCallback()

    EventLoopPtr pickLoopPtr(const EventLoopPtr& acceptor_ptr) {
        cp::lock_guard lock(workers_mutex);
        if (workers.empty()) return acceptor_ptr;
        size_t i = next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size();
        return workers[i]->loop();
    }
    EventLoop* pickLoop() {
        cp::lock_guard lock(workers_mutex);
        if (workers.empty()) return acceptor;
        size_t i = next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size();
        return workers[i]->loop().get();
    }

    // Can be repeated without effect. Cancelled waits still complete, but with an error code that
    // makes their handlers return. listen_sd closes the descriptor, so the number in listenfd must
    // not be closed as well.
    void closeListener() {
        if (retry_timer) {
            retry_timer->cancel();
            retry_timer.reset();
        }
        if (listen_sd) {
            boost::system::error_code ec;
            listen_sd->close(ec);
            listen_sd.reset();
        }
        listenfd.store(-1);
    }

    // One wait reports one readiness event, so acceptReady() has to come back here once it has
    // emptied the queue.
    void armAccept() {
        if (!listen_sd || !accepting.load()) return;
        auto self = shared_from_this();
        listen_sd->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self](const boost::system::error_code& ec) {
                                  if (ec) return;
                                  self->acceptReady();
                              });
    }

    void acceptReady() {
        if (!listen_sd || !accepting.load()) return;
        const int lfd = listenfd.load();
        for (int i = 0; i < kAcceptsPerWakeup; ++i) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    armAccept();
                    return;
                }
                // The pending connection stays queued and the descriptor
                // stays readable: accepting pauses, or the loop would spin.
                uint64_t left_out = 0;
                if (accept_failures.occurred(log_throttle::clock::now(), left_out)) {
                    const bool no_descriptor = err == EMFILE || err == ENFILE;
                    logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                                 "server: accept on %d failed: %s; retrying every %lld ms (not "
                                 "logged again until it works)%s\n",
                                 lfd, std::strerror(err),
                                 static_cast<long long>(kAcceptRetry.count()),
                                 no_descriptor ? "; raise the descriptor limit (ulimit -n) or "
                                                 "lower the connection limits"
                                               : "");
                }
                auto self = shared_from_this();
                retry_timer.reset(new boost::asio::steady_timer(acceptor->io_context()));
                retry_timer->expires_after(kAcceptRetry);
                retry_timer->async_wait([self](const boost::system::error_code& ec) {
                    if (!ec) self->acceptReady();
                });
                return;
            }
            if (accept_failures.in_run()) {
                const uint64_t failures = accept_failures.ended();
                logger_print(hv_default_logger(), LOG_LEVEL_INFO,
                             "server: accept on %d works again (%llu failures since the last "
                             "line)\n",
                             lfd, static_cast<unsigned long long>(failures));
            }
            const uint32_t max = hooks.max_connections ? *hooks.max_connections : INFINITE;
            if (connection_num.load() >= max) {
                uint64_t left_out = 0;
                if (refusals.occurred(log_throttle::clock::now(), left_out))
                    logger_print(hv_default_logger(), LOG_LEVEL_WARN,
                                 "server: %zu connections open, the limit is %u; refusing one "
                                 "(%llu more since the last line)\n",
                                 connection_num.load(), max,
                                 static_cast<unsigned long long>(left_out));
                ::close(fd);
                continue;
            }
            connection_num.fetch_add(1);
            accepted.fetch_add(1, std::memory_order_relaxed);
            EventLoop* target = pickLoop();
            if (target == acceptor) {
                serve(target, fd);
            } else {
                auto self = shared_from_this();
                target->queueInLoop([self, target, fd]() { self->serve(target, fd); });
            }
        }
        // More may be waiting. Not posted: a posted handler runs before the
        // completions that the loop's next look at its sockets finds, so the
        // reads of the connections just taken would wait behind the next
        // ones, batch after batch. Waiting on the socket puts them in the
        // same turn.
        armAccept();
    }

    // Runs on `loop`'s thread: makes the channel and puts it in service.
    void serve(EventLoop* loop, int fd) {
        if (stopped.load()) {
            ::close(fd);
            connection_num.fetch_sub(1);
            return;
        }
        SocketChannelPtr ch = hooks.make_channel(loop, fd);
        if (hooks.unpack && hooks.unpack->mode != UNPACK_MODE_NONE) ch->setUnpack(hooks.unpack);
        auto self = shared_from_this();
        std::weak_ptr<SocketChannel> weak = ch;
        ch->on_bytes_read = [self](size_t n) {
            self->bytes_received.fetch_add(n, std::memory_order_relaxed);
        };
        ch->onread = [self, weak](Buffer* buf) {
            if (!self->callback_counts.load(std::memory_order_relaxed))
                self->messages_received.fetch_add(1, std::memory_order_relaxed);
            if (auto c = weak.lock()) {
                if (self->hooks.on_message) self->hooks.on_message(c, buf);
            }
        };
        if (hooks.wants_write_complete && hooks.wants_write_complete()) {
            ch->onwrite = [self, weak](Buffer* buf) {
                if (auto c = weak.lock()) self->hooks.on_write_complete(c, buf);
            };
        }
        ch->onclose = [self, weak]() {
            SocketChannelPtr c = weak.lock();
            if (!c) return;
            {
                cp::lock_guard lock(self->channels_mutex);
                self->channels.erase(c->id());
            }
            self->connection_num.fetch_sub(1);
            if (self->hooks.on_connection) self->hooks.on_connection(c);
        };
        {
            cp::lock_guard lock(channels_mutex);
            channels[ch->id()] = ch;
        }
        ch->startRead();
        if (hooks.on_connection) hooks.on_connection(ch);
    }

    // Closes the channels served by `loop` (on that loop's thread).
    void closeChannelsOf(EventLoop* loop) {
        std::vector<SocketChannelPtr> victims;
        {
            cp::lock_guard lock(channels_mutex);
            for (const auto& kv : channels)
                if (kv.second->loop_ == loop) victims.push_back(kv.second);
        }
        for (const auto& ch : victims) ch->closeInLoop(false);
    }
};

TcpServerCore::TcpServerCore(EventLoopPtr acceptor_loop, Hooks hooks)
    : acceptor_(std::move(acceptor_loop)),
      s_(std::make_shared<State>(acceptor_.get(), std::move(hooks))) {}

// The waiting stop ends the workers but leaves the acceptor loop running, since others may be
// using it.
TcpServerCore::~TcpServerCore() {
    stop(true, false);
    // Whatever the loops did not get to: release the listener here.
    if (!s_->acceptor->isRunning()) s_->closeListener();
}

int TcpServerCore::createsocket(int port, const char* host, int* bound_port) {
    State& s = *s_;
    if (s.listen_sd) closesocket();
    const std::string where = port < 0 ? std::string(host ? host : "")
                                       : std::string(host ? host : "") + ":" + std::to_string(port);
    int fd;
    int bound = -1;
    if (port < 0) {
        fd = listen_unix(host, where);
    } else {
        fd = listen_tcp(host, port, where, &bound);
    }
    if (fd < 0) return -1;
    if (bound_port) *bound_port = bound;
    s.listen_sd.reset(new boost::asio::posix::stream_descriptor(s.acceptor->io_context(), fd));
    s.listenfd.store(fd);
    // Figures name the port actually bound (port 0 takes a free one).
    ServerRegistry::get().add(
        s_, bound > 0 ? std::string(host ? host : "") + ":" + std::to_string(bound) : where);
    return fd;
}

void TcpServerCore::closesocket() {
    auto s = s_;
    // The listener's asio objects are not for use by two threads at once, so a running acceptor
    // loop closes them itself. The call then returns before the listener is closed.
    if (s->acceptor->isRunning() && !s->acceptor->isInLoopThread()) {
        s->accepting.store(false);
        s->acceptor->queueInLoop([s]() { s->closeListener(); });
        return;
    }
    s->accepting.store(false);
    s->closeListener();
}

int TcpServerCore::listenfd() const {
    return s_->listenfd.load();
}

// Takes effect when start() creates workers, which it does only if none are left from an earlier
// run.
void TcpServerCore::setThreadNum(int num) {
    s_->thread_num = num < 0 ? 0 : num;
}

void TcpServerCore::start(bool wait_threads_started) {
    auto s = s_;
    s->stopped.store(false);
    std::vector<EventLoopThread*> workers;
    {
        cp::lock_guard lock(s->workers_mutex);
        if (s->workers.empty()) {
            for (int i = 0; i < s->thread_num; ++i) s->workers.emplace_back(new EventLoopThread());
        }
        for (auto& w : s->workers) workers.push_back(w.get());
    }
    for (EventLoopThread* w : workers) w->start(wait_threads_started);
    if (s->listenfd.load() < 0) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "server: start without a listening socket; nothing will be accepted\n");
        return;
    }
    s->accepting.store(true);
    s->acceptor->runInLoop([s]() { s->armAccept(); });
}

void TcpServerCore::stop(bool wait_threads_stopped, bool stop_acceptor_loop) {
    auto s = s_;
    s->accepting.store(false);
    s->stopped.store(true);

    std::vector<EventLoop*> worker_loops;
    {
        cp::lock_guard lock(s->workers_mutex);
        for (auto& w : s->workers) worker_loops.push_back(w->loop().get());
    }

    // One task per loop; each may run on its loop or, when that loop does
    // not run, here. Claimed once.
    struct Task {
        EventLoop* loop;
        bool is_acceptor;
        bool stop_loop;
        std::atomic<bool> claimed{false};
        std::atomic<bool> finished{false};
    };
    std::vector<std::shared_ptr<Task>> tasks;
    auto add = [&](EventLoop* l, bool acc, bool stop_loop) {
        auto t = std::make_shared<Task>();
        t->loop = l;
        t->is_acceptor = acc;
        t->stop_loop = stop_loop;
        tasks.push_back(t);
    };
    add(s->acceptor, true, stop_acceptor_loop && !wait_threads_stopped);
    for (auto& l : worker_loops) {
        if (l != s->acceptor) add(l, false, !wait_threads_stopped);
    }

    auto mutex = std::make_shared<std::mutex>();
    auto cond = std::make_shared<std::condition_variable>();
    auto run_task = [s, mutex, cond](const std::shared_ptr<Task>& t, bool on_loop) {
        if (t->claimed.exchange(true)) return;
        s->closeChannelsOf(t->loop);
        if (t->is_acceptor) s->closeListener();
        if (t->stop_loop && on_loop) t->loop->stop();
        std::lock_guard<std::mutex> lock(*mutex);
        t->finished.store(true);
        cond->notify_all();
    };

    for (auto& t : tasks) {
        if (t->loop->isRunning() && !t->loop->isInLoopThread()) {
            t->loop->queueInLoop([run_task, t]() { run_task(t, true); });
        } else {
            run_task(t, t->loop->isRunning());
        }
    }
    if (!wait_threads_stopped) return;

    std::unique_lock<std::mutex> lock(*mutex);
    for (;;) {
        bool all = true;
        for (auto& t : tasks) {
            if (t->finished.load()) continue;
            all = false;
            if (!t->loop->isRunning()) {
                // The loop ended before it got to the task.
                lock.unlock();
                run_task(t, false);
                lock.lock();
            }
        }
        if (all) break;
        cond->wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();

    std::vector<std::unique_ptr<EventLoopThread>> workers;
    {
        cp::lock_guard wl(s->workers_mutex);
        workers.swap(s->workers);
    }
    for (auto& w : workers) w->stop(true);
}

void TcpServerCore::setMessagesCountedByCallback(bool on) {
    s_->callback_counts.store(on);
}

void TcpServerCore::addMessagesReceived(uint64_t n) {
    s_->messages_received.fetch_add(n, std::memory_order_relaxed);
}

size_t TcpServerCore::connectionNum() const {
    return s_->connection_num.load();
}

void TcpServerCore::foreachChannel(const std::function<void(const SocketChannelPtr&)>& fn) const {
    std::vector<SocketChannelPtr> snapshot;
    {
        cp::lock_guard lock(s_->channels_mutex);
        snapshot.reserve(s_->channels.size());
        for (const auto& kv : s_->channels) snapshot.push_back(kv.second);
    }
    for (const auto& ch : snapshot) fn(ch);
}

EventLoopPtr TcpServerCore::loop(int idx) const {
    if (idx < 0) return s_->pickLoopPtr(acceptor_);
    cp::lock_guard lock(s_->workers_mutex);
    if (static_cast<size_t>(idx) < s_->workers.size()) return s_->workers[idx]->loop();
    return acceptor_;
}

namespace {
ServerMetrics metrics_of(const TcpServerCore::State& s) {
    ServerMetrics c;
    c.connections_accepted = s.accepted.load(std::memory_order_relaxed);
    c.bytes_received = s.bytes_received.load(std::memory_order_relaxed);
    c.messages_received = s.messages_received.load(std::memory_order_relaxed);
    return c;
}
}  // namespace

ServerMetrics TcpServerCore::metrics() const {
    return metrics_of(*s_);
}

}  // namespace detail

std::vector<ServerMetricsEntry> server_metrics() {
    auto& registry = detail::ServerRegistry::get();
    std::vector<ServerMetricsEntry> out;
    cp::lock_guard lock(registry.mutex);
    for (const auto& e : registry.entries)
        if (const auto state = e.state.lock())
            out.push_back(ServerMetricsEntry{e.address, detail::metrics_of(*state)});
    return out;
}
}  // namespace hv
