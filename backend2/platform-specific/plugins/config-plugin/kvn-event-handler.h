#pragma once
// event_server: one local publisher socket of the plug-in.
//
// A UNIX-domain stream server with its own event loop and thread. It greets
// every publisher that connects with "1234" and hands what it reads to the
// message callback that the plug-in installs. Nothing else is ever written
// to a publisher.
//
// It holds at most max_publishers connections at once (set before start):
// one more is closed as soon as it is accepted, without the greeting, and
// each refusal is counted; the line that says so is written at most once a
// second, with the refusals it stands for. A refused connection never
// stays open, so held publisher connections cannot take the descriptors
// that clients and the other sockets need.
//
// On upstream libhv the server's loop pauses accepting while the process has
// no descriptor for a waiting connection (accept-pause.h), as the project's
// layer does by itself.
//
// Thread rules: construct, create_uds_socket, set callbacks, splitting and
// max_publishers before start() only; start()/stop() from the owning
// thread; every callback runs on the server's one loop thread; refused():
// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "hv/TcpServer.h"
#if CP_EVENT_LIBHV
#include "accept-pause.h"
#endif
#include "log_throttle.h"
#include "plugin_environment.h"

class event_server : public hv::TcpServerTmpl<hv::SocketChannel> {
  public:
    // No loop given: the server makes its own, run by its own thread.
    explicit event_server(std::shared_ptr<hv::EventLoop> loop = nullptr);
    ~event_server() override;

    // Binds and listens on the UNIX-domain socket `path` (which must not
    // exist; the caller removes a stale file). True when a listening
    // descriptor was obtained. A path that does not fit a socket address
    // (107 bytes and its NUL) is refused with an error line.
    bool create_uds_socket(const std::string& path);

    // Starts the loop and accepting (on libhv with the pause in front of
    // libhv's accept, when the server runs its own loop).
    void start(bool wait_threads_started = true);

    // Publisher connections held at once; set before start().
    uint32_t max_publishers = kDefaultMaxPublishers;
    static constexpr uint32_t kDefaultMaxPublishers = plugin_environment::kMaxPublishersDefault;
    // Name of the socket in the refusal line.
    std::string socket_name = "publisher socket";
    // Called on the loop thread after a served (not refused) publisher's
    // connection closed, before "publisher disconnected".
    std::function<void(const std::shared_ptr<hv::SocketChannel>&)> on_publisher_closed;

    // For a socket whose message callback splits the reads itself: the
    // server's count of messages received (the event library's per-socket
    // counter, where it has one) counts what count_message() reports, not
    // reads. The first before start() only; the second any thread.
    void splits_in_callback() {
#if !CP_EVENT_LIBHV
        setMessagesCountedByCallback(true);
#endif
    }
    void count_message() {
#if !CP_EVENT_LIBHV
        addMessagesReceived(1);
#endif
    }

    // Connections refused so far for being past max_publishers.
    uint64_t refused() const {
        return refused_.load();
    }
    // True for a connection that was refused and is being closed: a message
    // callback must leave whatever still comes of it alone. Loop thread only.
    bool is_refused(hv::SocketChannel& channel) const;

  private:
    void publisher_connection(const std::shared_ptr<hv::SocketChannel>& channel);

    uint32_t served_ = 0;  // loop thread only
    // Refused connections not closed yet, by channel id. Loop thread only.
    std::unordered_set<uint32_t> refused_ids_;
    log_throttle refusals_{std::chrono::seconds(1)};  // loop thread only
    std::atomic<uint64_t> refused_{0};
#if CP_EVENT_LIBHV
    const bool owns_loop_;
    accept_pause accept_pause_{"publisher socket"};  // on the loop thread, see start()
#endif
};

// The per-socket connection cap from the option CONFIG_PLUGIN_MAX_PUBLISHERS
// (`option`, null when unset) and the process's descriptor limit: the three
// publisher sockets together hold at most half of the limit, the rest is
// for clients and everything else. `problem` says what was changed and why
// (empty when the option was taken as it is). Pure; any thread.
struct publisher_cap {
    uint32_t per_socket = event_server::kDefaultMaxPublishers;
    std::string problem;
};
publisher_cap publisher_connection_cap(const char* option, uint64_t descriptor_limit);

// Closes a publisher's connection from inside one of its server's callbacks.
// On libhv the close is queued on the loop (a close at once would free the
// channel while its callback still runs); our layer always closes that way.
inline void close_publisher(hv::SocketChannel& channel) {
#if CP_EVENT_LIBHV
    channel.close(true);
#else
    channel.close();
#endif
}

// The four bytes written to every publisher on connection.
inline constexpr char kPublisherGreeting[] = "1234";
