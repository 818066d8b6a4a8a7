// event_server: a publisher socket that greets and hands reads on.

#include "kvn-event-handler.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "unix_socket.h"
#include "web_log.h"

event_server::event_server(std::shared_ptr<hv::EventLoop> loop)
#if CP_EVENT_LIBHV
    : hv::TcpServerTmpl<hv::SocketChannel>(loop), owns_loop_(loop == nullptr) {
#else
    : hv::TcpServerTmpl<hv::SocketChannel>(std::move(loop)) {
#endif
    setThreadNum(0);
    onConnection = [this](const std::shared_ptr<hv::SocketChannel>& channel) {
        publisher_connection(channel);
    };
}

event_server::~event_server() {
#if CP_EVENT_LIBHV
    // The loop's callbacks use accept_pause_: the loop ends before it does.
    stop(true);
#endif
}

void event_server::start(bool wait_threads_started) {
    hv::TcpServerTmpl<hv::SocketChannel>::start(wait_threads_started);
#if CP_EVENT_LIBHV
    if (!owns_loop_) return;
    // Queued after libhv's own start of accepting, on the same loop. The
    // task holds no reference to the loop: a loop stopped before it runs
    // keeps the task, and a reference there would keep the loop for ever.
    hv::EventLoop* const acceptor = loop().get();
    acceptor->runInLoop([this, acceptor] {
        accept_pause_.set_name(socket_name);
        if (!accept_pause_.install(acceptor->loop(), listenfd))
            WEB_LOG_ERROR("%s: accepting did not start", socket_name.c_str());
    });
#endif
}

void event_server::publisher_connection(const std::shared_ptr<hv::SocketChannel>& channel) {
    if (channel->isConnected()) {
        if (served_ >= max_publishers) {
            // Marked by id until its close, so that no message callback
            // looks at what may still come of it and its close is not
            // counted as served (not in its context: the event library's
            // splitting may keep its own there, event-library.h).
            refused_ids_.insert(channel->id());
            refused_.fetch_add(1);
            uint64_t left_out = 0;
            if (refusals_.occurred(log_throttle::clock::now(), left_out))
                WEB_LOG_ERROR(
                    "%s: publisher connection refused: %u open, the limit is %u "
                    "(CONFIG_PLUGIN_MAX_PUBLISHERS); %llu more refused since the last line",
                    socket_name.c_str(), served_, max_publishers,
                    static_cast<unsigned long long>(left_out));
            close_publisher(*channel);
            return;
        }
        ++served_;
        WEB_LOG_DEBUG("publisher connected");
        (void)channel->write(kPublisherGreeting, sizeof kPublisherGreeting - 1);
        return;
    }
    if (refused_ids_.erase(channel->id()) > 0) return;
    --served_;
    if (on_publisher_closed) on_publisher_closed(channel);
    WEB_LOG_DEBUG("publisher disconnected");
}

publisher_cap publisher_connection_cap(const char* option, uint64_t descriptor_limit) {
    constexpr uint64_t kMost = plugin_environment::kMaxPublishersMost;
    constexpr uint64_t kSockets = 3;
    publisher_cap cap;
    if (option != nullptr && *option != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(option, &end, 10);
        if (errno != 0 || *end != '\0' || *option == '-' || *option == '+' || n < 1 || n > kMost)
            cap.problem = std::string(plugin_environment::kMaxPublishers) + "='" + option +
                          "' is not a whole number from 1 to " + std::to_string(kMost) +
                          "; using " + std::to_string(cap.per_socket);
        else
            cap.per_socket = static_cast<uint32_t>(n);
    }
    const uint64_t room = descriptor_limit / 2 / kSockets;
    if (cap.per_socket > room) {
        const uint32_t fits = static_cast<uint32_t>(room > 0 ? room : 1);
        if (!cap.problem.empty()) cap.problem += "; ";
        cap.problem += std::to_string(cap.per_socket) +
                       " publisher connections per socket do not fit the descriptor limit of " +
                       std::to_string(descriptor_limit) +
                       " (ulimit -n; the three sockets may take half of it); using " +
                       std::to_string(fits);
        cap.per_socket = fits;
    }
    return cap;
}

bool event_server::is_refused(hv::SocketChannel& channel) const {
    return refused_ids_.count(channel.id()) > 0;
}

bool event_server::create_uds_socket(const std::string& path) {
    assert(!path.empty());
    if (path.size() > cp::kUnixPathMax) {
        WEB_LOG_ERROR("socket path too long for a UNIX socket (%zu bytes, at most %zu): %s",
                      path.size(), cp::kUnixPathMax, path.c_str());
        return false;
    }
    return createsocket(-1, path.c_str()) >= 0;
}
