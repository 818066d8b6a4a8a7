#pragma once
// The management service simulator: the service of service.h behind the
// UNIX socket that libmgr-api2 talks to, publishing its notifications on the
// IPC bus and on the mgr-api event socket.
//
//   mgrsim::simulator::options o;           // paths default to the device
//   o.users_file = root + "/users";         // paths under CONFIG_PLUGIN_ROOT
//   mgrsim::simulator sim(o);
//   if (!sim.start(&error)) ...;
//   ...
//   sim.stop();                              // also done by the destructor
//
// Socket delimiting: each request is JSON text followed by one NUL byte; each
// answer likewise. A connection may carry any number of requests, answered
// in order. A request that is not JSON, or longer than kMaxRequestBytes,
// gets an error answer; the over-long one also closes the connection.
//
// Thread rules: start() and stop() from one controlling thread; service()
// from any thread while started. One thread per connection serves it.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mgrapi_sim/service.h"

namespace mgrsim {

inline constexpr size_t kMaxRequestBytes = size_t{4} << 20;
inline constexpr size_t kMaxConnections = 256;
// A connection that sends nothing for this long is closed.
inline constexpr int kIdleTimeoutMs = 60000;

// The simulator's own peer id on the IPC bus: the management daemon's row
// ("mgrapi" in the built-in peer directory).
inline constexpr uint32_t kDefaultBusPeerId = 59;
// Where configuration-manager notifications and alarms go: the web plug-in.
inline constexpr uint32_t kWebPeerId = 60;

// Sends notifications from one worker thread, in the order they were queued,
// so that a slow or absent receiver never holds up a request.
class publisher : public event_sink {
  public:
    publisher(std::string ws_socket, uint32_t peer_id, bool use_bus);
    ~publisher() override;
    publisher(const publisher&) = delete;
    publisher& operator=(const publisher&) = delete;

    void cfgmgr(int command) override;
    void reload_alarm(int32_t reload_at) override;
    void notice(const nlohmann::json& message) override;

    // Waits until everything queued so far was sent (or failed), up to `timeout`.
    bool flush(std::chrono::milliseconds timeout);

  private:
    struct item {
        enum kind { kBus, kNotice } what;
        int command = 0;
        std::string payload;
    };
    void enqueue(item it);
    void worker_main();
    void send_bus(const item& it);     // worker thread only
    void send_notice(const item& it);  // worker thread only

    const std::string ws_socket_;
    const uint32_t peer_id_;
    const bool use_bus_;
    cp::mutex mutex_;
    std::condition_variable cv_;
    std::deque<item> queue_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    void* bus_ = nullptr;  // worker thread only (vorn handle)
    std::thread worker_;
};

class simulator {
  public:
    struct options {
        // Empty: the device paths under CONFIG_PLUGIN_ROOT.
        std::string socket_path;     // "/var/sockets/mgr_api.sock"
        std::string ws_socket_path;  // "/var/sockets/mgr_api_ws.sock"
        std::string users_file;      // "/var/lib/mgrapi-sim/users"
        uint32_t bus_peer_id = kDefaultBusPeerId;
        bool use_bus = true;  // false: IPC notifications are dropped
        service_limits limits;
        // The service socket gets exactly this mode, and the group unless -1.
        unsigned socket_mode = 0660;
        gid_t socket_group = static_cast<gid_t>(-1);
    };

    explicit simulator(options opts);
    ~simulator();
    simulator(const simulator&) = delete;
    simulator& operator=(const simulator&) = delete;

    // Removes a stale socket file, binds and listens, starts serving. False
    // with `error` set (what failed, on which path) when it cannot.
    bool start(std::string* error);
    // Closes the socket and every connection, waits for their threads,
    // removes the socket file. Idempotent; a stopped simulator stays stopped.
    void stop();

    service& state() { return *service_; }
    publisher& events() { return *publisher_; }
    const options& opts() const { return opts_; }

    // The default users file path (under CONFIG_PLUGIN_ROOT).
    static std::string default_users_file();

  private:
    void accept_main();
    void serve(int fd);

    options opts_;
    std::unique_ptr<publisher> publisher_;
    std::unique_ptr<service> service_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    cp::mutex conn_mutex_;
    std::set<int> conns_ GUARDED_BY(conn_mutex_);
    bool stopping_ GUARDED_BY(conn_mutex_) = false;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace mgrsim
