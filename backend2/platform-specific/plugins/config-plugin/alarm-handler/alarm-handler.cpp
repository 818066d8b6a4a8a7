// The alarm bridge thread: peer 60 of the IPC bus. Every request that
// reaches it becomes event text, written with its NUL to the plug-in's own
// alarm socket.

#include "alarm-handler.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "device_paths.h"
#include "peers.h"
#include "unix_socket.h"
#include "vorn.h"
#include "web_log.h"

std::atomic<bool> alarm_handler_running{true};
int config_plugin_socket = -1;

namespace {

constexpr int kBridgePeerId = 60;
constexpr int kIoWaitMs = 1000;

// True when the alarm server has closed our connection (it was restarted
// or stopped): a zero-timeout poll sees the hang-up without reading.
bool connection_closed_by_peer(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLRDHUP;
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void drop_connection() {
    ::close(config_plugin_socket);
    config_plugin_socket = -1;
}

}  // namespace

void send_message_to_config_plugin(const std::string& text) {
    // A connection that the server has dropped is given up, so that the
    // text goes out on a fresh one.
    if (config_plugin_socket != -1 && connection_closed_by_peer(config_plugin_socket))
        drop_connection();

    if (config_plugin_socket == -1) {
        const std::string path = devpaths::resolve(devpaths::kAlarmSocket);
        sockaddr_un addr;
        if (!cp::fill_unix_address(path, addr)) {
            WEB_LOG_ERROR("alarm-handler: socket path too long (%zu bytes, at most %zu): %s",
                          path.size(), cp::kUnixPathMax, path.c_str());
            return;
        }
        config_plugin_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (config_plugin_socket == -1) {
            WEB_LOG_ERROR("alarm-handler: error creating socket");
            return;
        }
        if (::connect(config_plugin_socket, reinterpret_cast<const sockaddr*>(&addr),
                      sizeof addr) == -1) {
            drop_connection();
            WEB_LOG_ERROR("error trying to connect to socket");
            return;
        }
    }

    // The text and its NUL in one call. MSG_NOSIGNAL: a connection the
    // server has closed fails with EPIPE instead of raising SIGPIPE.
    if (::send(config_plugin_socket, text.c_str(), text.size() + 1, MSG_NOSIGNAL) == -1) {
        WEB_LOG_ERROR("error sending alarm: %s", text.c_str());
        drop_connection();
    }
}

extern "C" void alarm_handler_server() {
    (void)std::remove(devpaths::resolve(devpaths::kVornWebsSocket).c_str());

    peer_s peer;
    std::memset(&peer, 0, sizeof peer);
    bool found = false;
    try {
        found = peers_lookup(&peer, kBridgePeerId);
    } catch (const std::exception&) {
        found = false;
    }
    if (!found) {
        WEB_LOG_ERROR("failed to obtain peer %d data", kBridgePeerId);
        return;
    }

    vorn_opts_t options;
    std::memset(&options, 0, sizeof options);
    vorn_opts_init(&options, 1);
    options.own_peer_id = kBridgePeerId;
    options.log = vorn_log_null;

    vorn_result_t result = vorn_init(1, 1, &options);
    if (!result.ok) {
        WEB_LOG_ERROR("vorn_init() failed: %s", std::strerror(static_cast<int>(result.value)));
        return;
    }
    const auto handle = reinterpret_cast<vorn_handle_t>(static_cast<uintptr_t>(result.value));

    while (alarm_handler_running.load()) {
        result = vorn_io_loop(handle, kIoWaitMs);
        if (!result.ok) {
            WEB_LOG_ERROR("vorn_io_loop() failed: %s",
                          std::strerror(static_cast<int>(result.value)));
            break;
        }
        if (result.value == 0) continue;

        // One request per wait.
        vorn_msg_t* msg = vorn_msg_request_pull(handle);
        if (msg == nullptr) continue;
        const int command = vorn_msg_get_cmd(msg);
        size_t len = 0;
        const void* payload = vorn_msg_data(msg, &len);
        try {
            if (const auto text = alarm_events::command_text(command, payload, len)) {
                send_message_to_config_plugin(*text);
            } else {
                WEB_LOG_ERROR("alarm-handler: request %d of %zu bytes gives no event, dropped",
                              command, len);
            }
        } catch (const std::exception& e) {
            WEB_LOG_ERROR("alarm-handler: request %d dropped: %s", command, e.what());
        }
        vorn_msg_free(msg);
    }

    result = vorn_deinit(handle);
    if (!result.ok)
        WEB_LOG_ERROR("vorn_deinit() failed: %s", std::strerror(static_cast<int>(result.value)));
    // The connection belongs to this run of the bridge; the next one makes
    // its own.
    if (config_plugin_socket != -1) drop_connection();
}

extern "C" void stop_alarm_handler_server() {
    alarm_handler_running.store(false);
}
