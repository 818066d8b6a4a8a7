#pragma once
// Command line of webconfigd.
//
// Thread rules: pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace webconfigd {

struct daemon_options {
    std::string plugin;  // the plug-in library
    std::string socket;  // UNIX socket for clients; "" = none
    int tcp_port = -1;   // loopback TCP port for clients; -1 = none, 0 = any
    bool http = true;
    std::string http_address = "127.0.0.1";
    uint16_t http_port = 8080;
    std::string www;                    // console folder; "" = none
    int workers = 4;                    // threads that run the plug-in's execute
    int io_threads = 2;                 // loops of the socket listeners and of HTTP (measured)
    size_t max_pending = 256;           // requests waiting per connection
    size_t max_http_connections = 512;  // open HTTP and WebSocket connections
    size_t max_http_per_peer = 256;     // of them, from one peer (uid, or address)
    // Publisher connections per plug-in socket, handed to the plug-in in
    // its environment (plugin_environment.h); 0: not given.
    uint32_t max_publishers = 0;
    std::chrono::seconds http_header_timeout{10};  // to send a whole request
    std::chrono::seconds ws_login_timeout{60};     // to log in after the upgrade
    std::chrono::seconds ws_idle_timeout{30};
    size_t ws_output_limit = 16u << 20;  // bytes waiting for one WebSocket client
    // Bytes waiting for all clients together; 0: no ceiling.
    size_t max_output_total = 256u << 20;
    int log_level = 2;            // the event library's logger levels (2 = info)
    std::string ready_file;       // written with the HTTP port etc. once serving; "" = none
    std::string session_file;     // sessions held, for the next start after a crash; "" = none
    unsigned socket_mode = 0660;  // of every UNIX socket the daemon and the plug-in bind
    std::string socket_group;     // group of those sockets; "" = the process's
    std::vector<std::string> allow_hosts;    // --allow-host, repeatable
    std::vector<std::string> allow_origins;  // --allow-origin, repeatable
};

enum class parse_result { run, help, version, error };

// Defaults depend on the environment: the socket is
// "/var/sockets/webconfigd.sock" under CONFIG_PLUGIN_ROOT and the plug-in
// lies in ../lib beside the executable's folder.
parse_result parse_options(const std::vector<std::string>& args, daemon_options& out,
                           std::string& error);

std::string usage_text();

// "debug" -> 1 ... ; -1 when unknown.
int log_level_from_name(const std::string& name);

}  // namespace webconfigd
