#pragma once
// The whole device for end-to-end tests: the management service simulator
// and webconfigd with the real plug-in, started as processes from the
// build's bin/ in the test binary's private root, and clients that reach
// them only through their sockets.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "device_paths.h"
#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"
#include "peers.h"
#include "process.h"
#include "test_support.h"
#include "unix_socket.h"
#include "vorn.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

using testsupport::spawn;
using testsupport::wait_exit;

// A configuration-manager notification to the bridge (peer 60), sent as
// the configuration manager's row of the peer directory; false when it
// cannot be sent (the bridge is not there).
inline bool bus_try_send(int command) {
    vorn_opts_t o;
    vorn_opts_init(&o, 1);
    o.own_peer_id = 2;
    o.log = vorn_log_null;
    const vorn_result_t h = vorn_init(1, 1, &o);
    if (!h.ok) return false;
    const auto handle = reinterpret_cast<vorn_handle_t>(h.value);
    const bool sent = vorn_msg_send(handle, 60, command, nullptr, 0).ok;
    vorn_deinit(handle);
    return sent;
}

inline void bus_send(int command) {
    EXPECT_TRUE(bus_try_send(command)) << "command " << command;
}

// True when something accepts connections on the UNIX socket `path` (the
// file appears at bind, before the server listens).
inline bool accepting(const std::string& path) {
    return static_cast<bool>(cp::connect_unix(path));
}

// CPU seconds (user and system) that process `pid` has used so far.
inline double cpu_seconds(pid_t pid) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline bool exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

struct user {
    std::string name, password;
};
inline const user kAlice{"alice", "alice-pw-1"};
inline const user kBob{"bob", "bob-pw-2"};

// mgrapi-sim and webconfigd on the test binary's root.
class device {
  public:
    bool start() {
        const std::string root = testsupport::root();
        std::filesystem::create_directories(root + "/var/lib/mgrapi-sim");
        if (!peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok) return false;
        for (const auto& u : {kAlice, kBob})
            if (!mgrsim::add_user(mgrsim::simulator::default_users_file(), u.name, u.password).ok)
                return false;
        return start_sim() && start_host();
    }

    bool start_sim() {
        const std::string sock = devpaths::resolve(devpaths::kMgrApiSocket);
        ::unlink(sock.c_str());
        sim_ = spawn(MGRAPI_SIM_BIN, sim_args, testsupport::root() + "/sim.log");
        return testsupport::wait_until([&] { return accepting(sock); }, 10s);
    }
    void kill_sim() {
        if (sim_ > 0) {
            kill(sim_, SIGKILL);
            wait_exit(sim_, 5s);
            sim_ = -1;
        }
    }

    bool start_host() {
        ready_ = testsupport::root() + "/webconfigd.ready";
        const std::string event = devpaths::resolve("/var/run/supervision/events/webconfigd_ready");
        std::vector<std::string> args = {
            "--plugin", CONFIG_PLUGIN_SO,    "--http", "127.0.0.1:0", "--ready-file",
            ready_,     "--ws-idle-timeout", "5",      "--log-level", "info"};
        args.insert(args.end(), host_args.begin(), host_args.end());
        host_ = spawn(WEBCONFIGD_BIN, args, testsupport::root() + "/webconfigd.log");
        if (!testsupport::wait_until([&] { return exists(ready_) && exists(event); }, 10s))
            return false;
        const std::string text = testsupport::read_file(ready_);
        const auto at = text.find("http=");
        http_port_ = std::stoi(text.substr(at + 5));
        tcp_port_ = std::stoi(text.substr(text.find("tcp=") + 4));
        return true;
    }
    // SIGKILL: a crash, nothing of a clean stop.
    void kill_host() {
        if (host_ <= 0) return;
        kill(host_, SIGKILL);
        wait_exit(host_, 5s);
        host_ = -1;
        ::unlink(ready_.c_str());
    }
    // SIGTERM; the exit status (-1: it did not end within `timeout`).
    int stop_host(std::chrono::milliseconds timeout = 10s) {
        if (host_ <= 0) return -1;
        kill(host_, SIGTERM);
        const int rc = wait_exit(host_, timeout);
        host_ = -1;
        return rc;
    }
    void stop() {
        stop_host();
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            wait_exit(sim_, 5s);
            sim_ = -1;
        }
    }

    // Extra arguments of mgrapi-sim (e.g. "--debug-methods") and of
    // webconfigd, set before start().
    std::vector<std::string> sim_args;
    std::vector<std::string> host_args;

    pid_t host_pid() const { return host_; }
    int http_port() const { return http_port_; }
    int tcp_port() const { return tcp_port_; }  // -1 without --tcp-port
    std::string socket() const { return devpaths::resolve(devpaths::kWebconfigdSocket); }

  private:
    pid_t sim_ = -1;
    pid_t host_ = -1;
    int http_port_ = 0;
    int tcp_port_ = -1;
    std::string ready_;
};

// Poller events and reload notices come on their own schedule; tests that
// wait for one particular message pass over them.
inline bool is_periodic(const std::string& text) {
    return text.find("\"ALARM_WEB_IS_") != std::string::npos ||
           text.find("\"ALARM_ENVMON_SHUTDOWN_TIMER\",\"type\":90}") != std::string::npos;
}

// What the tests need of a client, over either transport.
class session_client {
  public:
    virtual ~session_client() = default;
    virtual void send(const std::string& text) = 0;
    // The next message, or nothing after `timeout`.
    virtual std::optional<std::string> next(std::chrono::milliseconds timeout) = 0;

    // Sends a request and returns its reply, passing over events.
    json call(const json& request, std::chrono::milliseconds timeout = 10s) {
        send(request.dump());
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m) break;
            const json j = json::parse(*m, nullptr, false);
            if (j.is_object() && j.contains("type") && j.contains("info")) {
                events_seen.push_back(*m);
                continue;
            }
            return j;
        }
        return json("no reply");
    }
    json login(const user& u) {
        return call({{"method", "session.login"},
                     {"args", {{"username", u.name}, {"password", u.password}}}});
    }
    // Waits for the message `expected`, byte for byte; other messages that
    // arrive first are kept in `passed`.
    bool wait_for(const std::string& expected, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m) return false;
            if (*m == expected) return true;
            passed.push_back(*m);
        }
        return false;
    }
    // Waits until every text of `expected` has arrived, in any order (events
    // from different sockets are not ordered among themselves); the others
    // that arrive meanwhile are kept in `passed`.
    bool wait_for_all(std::vector<std::string> expected, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!expected.empty() && std::chrono::steady_clock::now() < end) {
            const auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m) return false;
            const auto hit = std::find(expected.begin(), expected.end(), *m);
            if (hit != expected.end()) {
                expected.erase(hit);
            } else {
                passed.push_back(*m);
            }
        }
        return expected.empty();
    }
    // Messages passed over that are not periodic events.
    std::vector<std::string> unexpected() const {
        std::vector<std::string> out;
        for (const auto& p : passed)
            if (!is_periodic(p)) out.push_back(p);
        return out;
    }

    std::vector<std::string> passed;
    std::vector<std::string> events_seen;
};

class socket_client : public session_client {
  public:
    explicit socket_client(const std::string& path) {
        std::string error;
        connected = c_.connect(path, error);
    }
    void send(const std::string& text) override {
        std::string error;
        c_.send(text, error);
    }
    std::optional<std::string> next(std::chrono::milliseconds timeout) override {
        return c_.receive(timeout, error_);
    }
    // Why the last next() gave nothing: empty when its wait ran out, else
    // what ended the reading ("webconfigd closed the connection", ...).
    const std::string& last_error() const { return error_; }
    bool connected = false;

  private:
    webcfg::client c_;
    std::string error_;
};

// The publishers and the bus, as the device's processes use them.
inline std::string cfgmgr_text(int code) {
    static const std::map<int, std::pair<const char*, const char*>> names = {
        {4852, {"CFGMGR_CONFIG_APPLIED", "commit"}},
        {4858, {"CFGMGR_CONFIG_RESTORE", "restore"}},
        {4859, {"CFGMGR_CONFIG_ROLLBACK", "rollback"}},
        {4860, {"CFGMGR_CONFIG_CONFIRM", "confirm"}}};
    const auto& n = names.at(code);
    return std::string("{\"info\":[{\"data\":{\"state\":\"") + n.second +
           "\"},\"key\":\"configuration\"}],\"name\":\"" + n.first +
           "\",\"type\":" + std::to_string(code) + "}";
}

}  // namespace e2e
