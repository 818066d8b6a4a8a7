#pragma once
// Helpers of the alarm bridge tests: a bus peer that sends to peer 60, a
// bare listener on the alarm socket, and the bridge thread itself.
//
// Thread rules: every helper belongs to the test's thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alarm-handler.h"
#include "device_paths.h"
#include "intake_support.h"
#include "peers.h"
#include "test_support.h"
#include "unix_socket.h"
#include "vorn.h"

namespace bridge {

constexpr uint32_t kBridgePeer = 60;

// A peer of the bus (from the built-in directory) that sends requests.
class BusPeer {
  public:
    explicit BusPeer(uint32_t id) {
        vorn_opts_t options;
        vorn_opts_init(&options, 1);
        options.own_peer_id = id;
        options.log = vorn_log_null;
        const vorn_result_t r = vorn_init(1, 1, &options);
        if (r.ok) handle_ = reinterpret_cast<vorn_handle_t>(static_cast<uintptr_t>(r.value));
    }
    ~BusPeer() {
        if (handle_) vorn_deinit(handle_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool joined() const { return handle_ != nullptr; }

    // Sends once peer 60 is on the bus (a peer that is not running refuses
    // at once, so the first accepted send is the only one).
    bool send(int command, const void* payload = nullptr, size_t len = 0) {
        return testsupport::wait_until(
            [&] { return vorn_msg_send(handle_, kBridgePeer, command, payload, len).ok; });
    }
    bool send(int command, const std::vector<uint8_t>& payload) {
        return send(command, payload.data(), payload.size());
    }

  private:
    vorn_handle_t handle_ = nullptr;
};

// A bare server on the alarm socket, to see the exact bytes the bridge writes.
class AlarmListener {
  public:
    AlarmListener() : path_(devpaths::resolve(devpaths::kAlarmSocket)) {
        ::unlink(path_.c_str());
        fd_ = cp::listen_unix(path_, 8);
    }
    ~AlarmListener() {
        drop_connection();
        fd_.reset();
        ::unlink(path_.c_str());
    }
    AlarmListener(const AlarmListener&) = delete;
    AlarmListener& operator=(const AlarmListener&) = delete;

    bool ok() const { return static_cast<bool>(fd_); }
    int connection() const { return conn_; }

    // Accepts the bridge's connection if needed and reads until `n` bytes
    // have come (or the timeout passed).
    std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (conn_ < 0) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
            conn_ = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_ < 0) return {};
        }
        return intake::read_until(
            conn_, [n](const std::string& got) { return got.size() >= n; }, timeout);
    }
    void drop_connection() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    // Connections waiting to be accepted right now.
    bool connection_waiting() {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    std::string path_;
    cp::unique_fd fd_;
    int conn_ = -1;
};

// The bridge thread, as init() starts it.
class BridgeThread {
  public:
    BridgeThread() {
        alarm_handler_running.store(true);  // as init() does before it starts the bridge
        thread_ = std::thread([this] {
            alarm_handler_server();
            returned_.store(true);
        });
    }
    ~BridgeThread() { stop(); }
    BridgeThread(const BridgeThread&) = delete;
    BridgeThread& operator=(const BridgeThread&) = delete;

    bool returned() const { return returned_.load(); }
    // Stops and joins; the time that took.
    std::chrono::milliseconds stop() {
        const auto start = std::chrono::steady_clock::now();
        if (thread_.joinable()) {
            stop_alarm_handler_server();
            thread_.join();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// The bridge leaves nothing behind in the process: no connection once it
// has ended (its flag is raised by whoever starts it).
inline void expect_no_bridge_connection() {
    EXPECT_EQ(config_plugin_socket, -1) << "the bridge left its connection open";
}
// Closes the connection that direct calls of send_message_to_config_plugin
// on the test thread opened (no bridge thread ends to close it).
inline void drop_direct_connection() {
    if (config_plugin_socket != -1) ::close(config_plugin_socket);
    config_plugin_socket = -1;
}

}  // namespace bridge
