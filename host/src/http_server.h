#pragma once
// The host's HTTP server on a loopback address (Boost.Beast):
//   GET /metrics    the metrics of metrics.h in the Prometheus text format
//   GET /healthz    200 or 503 with a JSON body (options::health; see health.h)
//   GET /ws         WebSocket upgrade: a client of the plug-in; each text
//                   message is one request, each reply and each event one
//                   text message
//   GET /...        the web console's static files from the console folder
//
// Only requests for this server's own origin are answered, and every
// answer carries the console's security headers (web_origin.h).
//
// A WebSocket client is a plug-in channel like any other: the session is the
// backend (hv::ChannelBackend) of an hv::SocketChannel, and it turns the
// delimited byte stream that the plug-in and the hub write into messages.
// Idle WebSocket clients are pinged and closed when they stop answering.
//
// Held connections: a request must be whole within header_timeout of its
// start (a trickled request cannot hold its place), a WebSocket client
// must log in within ws_login_timeout, and when the cap is reached a new
// connection takes the place of the oldest one that is not logged in
// (http_admission.h), so connections that never get anywhere cannot shut
// out the console, /ws or /healthz.
//
// Thread rules: listen(), start(), stop() and the destructor on the owning
// thread; everything else runs on the server's own threads.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_hub.h"
#include "log_throttle.h"
#include "metrics.h"
#include "thread_annotations.h"
#include "web_origin.h"

namespace webconfigd {

// The Server header of every HTTP reply and WebSocket handshake.
constexpr const char* kServerName = "webconfigd";

class ws_session;

class http_server {
  public:
    struct options {
        std::string address = "127.0.0.1";
        uint16_t port = 8080;  // 0: any free port (see port())
        std::string www_root;  // empty: no console files
        std::chrono::seconds ws_idle_timeout{30};
        size_t ws_output_limit = 16u << 20;  // bytes waiting for one client
        int threads = 1;
        // The verdict of GET /healthz: healthy, and the JSON body. Not set:
        // /healthz is not served.
        std::function<std::pair<bool, std::string>()> health;
        std::vector<std::string> allowed_hosts;    // Host names besides the listening address
        std::vector<std::string> allowed_origins;  // WebSocket origins besides the served one
        // Open HTTP and WebSocket connections at most, and from one peer;
        // see http_admission.h.
        size_t max_connections = 512;
        size_t max_per_peer = 256;
        std::chrono::seconds header_timeout{10};
        std::chrono::seconds ws_login_timeout{60};
    };

    // A connection as the cap sees it: an HTTP session or a WebSocket
    // client. Any thread.
    class slot {
      public:
        virtual ~slot() = default;
        virtual bool logged_in() const = 0;
        // Closes the connection to make room for a new one.
        virtual void make_room() = 0;
    };

    http_server(options opts, client_hub& hub, host_metrics& metrics,
                std::function<std::string()> metrics_text);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    bool listen(std::string& error);
    void start();
    // Stops accepting and closes every connection, then the threads end.
    // The WebSocket channels stay valid objects (their writes fail).
    void stop();

    uint16_t port() const { return bound_port_; }

    // Used by the sessions.
    const options& opts() const { return opts_; }
    // Set by listen(), read-only after.
    const origin_policy& policy() const { return policy_; }
    client_hub& hub() { return hub_; }
    host_metrics& metrics() { return metrics_; }
    std::string metrics_text() { return metrics_text_(); }
    void track(const std::shared_ptr<ws_session>& s);
    void untrack(ws_session* s);
    // The cap's places (any thread): taken by an HTTP session, handed on to
    // the ws_session its socket goes to, given back when the connection
    // ends (idempotent).
    uint64_t take_place(const std::string& peer, std::chrono::steady_clock::time_point since,
                        std::weak_ptr<slot> holder);
    void hand_on(uint64_t place, std::weak_ptr<slot> holder);
    void give_back(uint64_t place);

  private:
    // Accepting runs on the acceptor's strand, and so do the members below
    // that belong to it (accept_retry_, the throttles).
    void do_accept();
    void on_accept_failed(const boost::system::error_code& ec);
    void refuse(boost::asio::ip::tcp::socket&& socket);
    // Decides on a new connection from `peer`; false: refused. A place made
    // for it is emptied here.
    bool admit(const std::string& peer);

    options opts_;
    client_hub& hub_;
    host_metrics& metrics_;
    std::function<std::string()> metrics_text_;
    struct place {
        std::string peer;
        std::chrono::steady_clock::time_point since;
        std::weak_ptr<slot> holder;
    };
    // Before ioc_: handlers that ioc_ destroys may still end sessions.
    cp::mutex places_mutex_;
    std::map<uint64_t, place> places_ GUARDED_BY(places_mutex_);
    uint64_t next_place_ GUARDED_BY(places_mutex_) = 1;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_retry_;
    log_throttle accept_failures_{std::chrono::seconds(1)};
    log_throttle refusals_{std::chrono::seconds(1)};
    log_throttle room_made_{std::chrono::seconds(1)};
    uint16_t bound_port_ = 0;
    origin_policy policy_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;

    cp::mutex sessions_mutex_;
    std::condition_variable sessions_gone_;
    std::map<ws_session*, std::weak_ptr<ws_session>> sessions_ GUARDED_BY(sessions_mutex_);
};

}  // namespace webconfigd
