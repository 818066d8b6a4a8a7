#pragma once
// webconfigd: the host daemon, assembled. It loads the plug-in, gives it the
// host event loop, and serves the plug-in's clients on the UNIX socket, the
// optional loopback TCP port and the HTTP/WebSocket server.
//
// Start-up: the umask is set from the socket mode (socket_mode.h); load()
// creates the instance; the listeners are bound (so a busy
// socket fails before the plug-in starts any work); init(loop) runs, the
// loop thread starts and after_loop_start_clbck runs on it; then the
// listeners start serving and the health prober starts. stop(): no more requests, every connection
// closed, the running requests finish, the loop stops, unload().
//
// Thread rules: start(), stop() and the destructor on the owning thread;
// metrics_text() any thread while running.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "hv/EventLoopThread.h"
#include "options.h"

class iplugin;

namespace webconfigd {

class plugin_library;
class worker_pool;
class client_hub;
class socket_listener;
class http_server;
struct host_metrics;
class health_monitor;
class session_journal;

class daemon {
  public:
    explicit daemon(daemon_options opts);
    ~daemon();
    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;

    // False, with `error` saying what failed; everything set up so far is
    // torn down again (the plug-in is unloaded).
    bool start(std::string& error);
    // Idempotent.
    void stop();

    int http_port() const;
    int tcp_port() const;
    std::string metrics_text() const;

  private:
    void write_ready_file() const;
    static std::chrono::milliseconds logout_wait();
    // The HTTP/WebSocket side: bound with the listeners, started after them.
    bool listen_web(std::string& error);
    void serve_web();
    void stop_web();
    // The ceiling on all clients' waiting output (--max-output-total), and
    // memory handed back after a socket client has been closed over its limit; on the
    // project's own event layer only.
    void arm_output_ceiling();
    void disarm_output_ceiling();

    daemon_options opts_;
    gid_t socket_group_ = static_cast<gid_t>(-1);  // -1: the sockets keep the process's group
    std::unique_ptr<plugin_library> library_;
    iplugin* plugin_ = nullptr;
    bool initialised_ = false;
    std::unique_ptr<host_metrics> metrics_;
    std::unique_ptr<session_journal> journal_;  // outlives the hub, which writes it
    std::unique_ptr<worker_pool> pool_;
    std::unique_ptr<client_hub> hub_;
    // At start: ends the sessions that a daemon stopped uncleanly left.
    void end_left_sessions();
    std::unique_ptr<hv::EventLoopThread> loop_thread_;
    std::unique_ptr<socket_listener> unix_listener_;
    std::unique_ptr<socket_listener> tcp_listener_;
    // The HTTP side, deleted where it is defined (daemon_web.cpp), so that
    // a build without it (daemon_no_web.cpp) never needs its type.
    struct web_deleter {
        void operator()(http_server* server) const;
    };
    std::unique_ptr<http_server, web_deleter> http_;
    std::unique_ptr<health_monitor> health_;
    bool running_ = false;
};

}  // namespace webconfigd
