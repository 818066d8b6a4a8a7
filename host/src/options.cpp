#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "device_paths.h"
#include "plugin_environment.h"
#include "socket_mode.h"

namespace webconfigd {

namespace {
// The installation's prefix: the folder above the one that holds us.
std::filesystem::path install_prefix() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For /opt/x/bin/webconfigd this gives /opt/x. If the link can't be read the result is an
    // empty path, which both callers test before they append to it.
    return ec ? std::filesystem::path() : exe.parent_path().parent_path();
}

std::string default_plugin_path() {
    const auto prefix = install_prefix();
    if (prefix.empty()) return "libconfig-plugin.so";
    return (prefix / "lib" / "libconfig-plugin.so").string();
}

// An installed console (share/config-plugin/www beside bin/), or none.
std::string default_www() {
    const auto prefix = install_prefix();
    if (prefix.empty()) return {};
    const auto www = prefix / "share" / "config-plugin" / "www";
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable folder from throwing; either simply
    // yields an empty string, meaning no console files.
    return std::filesystem::is_directory(www, ec) ? www.string() : std::string();
}

bool to_int(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}
// Bytes, with an optional K, M or G (KiB, MiB, GiB).
bool to_bytes(const std::string& s, size_t& out) {
    if (s.empty()) return false;
    size_t unit = 1;
    std::string digits = s;
    switch (s.back()) {
        case 'K':
            unit = size_t{1} << 10;
            break;
        case 'M':
            unit = size_t{1} << 20;
            break;
        case 'G':
            unit = size_t{1} << 30;
            break;
        default:
            break;
    }
    if (unit != 1) digits.pop_back();
    long v = 0;
    if (!to_int(digits, 0, 1L << 40, v)) return false;
    out = static_cast<size_t>(v) * unit;
    return out / unit == static_cast<size_t>(v);
}
}  // namespace

// The position in names is the level number that main hands to the logger, so the order must stay
// that of the event library's levels. Matching is case-sensitive, and -1 means unknown.
int log_level_from_name(const std::string& name) {
    static const char* names[] = {"verbose", "debug", "info", "warn", "error", "fatal", "silent"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) return i;
    if (name == "warning") return 3;
    return -1;
}

std::string usage_text() {
    return "usage: webconfigd [options]\n"
           "\n"
#if CP_EVENT_LIBHV
           // Built on libhv: the sockets only (daemon_no_web.cpp).
           "Loads the configuration plug-in and serves its clients on a UNIX socket and,\n"
           "optionally, on a loopback TCP port. This build has no HTTP server: the flags\n"
           "of the HTTP and WebSocket side are accepted, and do nothing.\n"
#else
           "Loads the configuration plug-in and serves its clients: on a UNIX socket,\n"
           "optionally on a loopback TCP port, and over WebSocket on the HTTP server.\n"
#endif
           "Requests and replies are JSON texts, each followed by the bytes 05 07 07 05.\n"
           "\n"
           "  --plugin PATH          plug-in library (default: ../lib/libconfig-plugin.so\n"
           "                         beside this program's folder)\n"
           "  --socket PATH          UNIX socket for clients (default:\n"
           "                         $CONFIG_PLUGIN_ROOT/var/sockets/webconfigd.sock);\n"
           "                         'none' for no UNIX socket\n"
           "  --tcp-port N           also serve clients on 127.0.0.1:N (0: any free port)\n"
           "  --socket-mode MODE     octal mode of every UNIX socket the daemon and the\n"
           "                         plug-in bind, whatever the umask (default 0660)\n"
           "  --socket-group GROUP   group (name or number) of those sockets (default:\n"
           "                         the daemon's own)\n"
#if !CP_EVENT_LIBHV
           "  --http ADDR:PORT       HTTP server: console files, /ws and /metrics\n"
           "                         (default 127.0.0.1:8080; a numeric loopback address\n"
           "                         or localhost; port 0: any free port; 'none' to\n"
           "                         switch it off)\n"
           "  --allow-host NAME      also answer HTTP requests for the host name NAME\n"
           "                         (e.g. behind a reverse proxy; repeatable). Without\n"
           "                         it only the listening address and, for loopback,\n"
           "                         localhost are answered, with the bound port\n"
           "  --allow-origin ORIGIN  also accept WebSocket clients from pages of ORIGIN\n"
           "                         (scheme://host[:port]; repeatable). Without it only\n"
           "                         the console's own origin, or no Origin at all\n"
           "  --www DIR              folder of the web console's static files (default:\n"
           "                         ../share/config-plugin/www beside the executable's\n"
           "                         folder when it exists, else none)\n"
#endif
           "  --workers N            threads that run requests (default 4)\n"
#if CP_EVENT_LIBHV
           "  --io-threads N         threads of the client socket loops (default 2)\n"
#else
           "  --io-threads N         threads of the client socket loops, and of the HTTP\n"
           "                         and WebSocket server (default 2)\n"
#endif
           "  --max-pending N        requests that may wait per connection (default 256)\n"
           "  --max-publisher-connections N\n"
           "                         connections each of the plug-in's three publisher\n"
           "                         sockets holds at once (1..1000000; default: the\n"
           "                         plug-in's, 64, or CONFIG_PLUGIN_MAX_PUBLISHERS);\n"
           "                         one more is closed at once. Lowered by the plug-in\n"
           "                         to fit the descriptor limit (ulimit -n)\n"
#if !CP_EVENT_LIBHV
           "  --max-http-connections N\n"
           "                         open HTTP and WebSocket connections at most (default\n"
           "                         512); a new one takes the place of the oldest one\n"
           "                         not logged in, and is answered 503 only when there\n"
           "                         is none; the last eighth is kept for logged-in\n"
           "                         clients. Lowered at start to fit the descriptor\n"
           "                         limit (ulimit -n)\n"
           "  --max-http-connections-per-peer N\n"
           "                         of those, from one peer (the local user that owns\n"
           "                         the client's socket, else its address; default 256)\n"
           "  --http-header-timeout SEC\n"
           "                         close an HTTP connection whose request is not\n"
           "                         whole SEC seconds after it began (default 10)\n"
           "  --ws-login-timeout SEC close WebSocket clients that have not logged in SEC\n"
           "                         seconds after the upgrade (default 60)\n"
           "  --ws-idle-timeout SEC  close WebSocket clients that answer no ping for SEC\n"
           "                         seconds (default 30)\n"
           "  --ws-output-limit N    bytes waiting for one WebSocket client before it is\n"
           "                         closed (K, M, G as below; default 16M)\n"
           "  --max-output-total N   bytes held for all clients together, an event\n"
           "                         shared by many counted once (K, M, G: KiB, MiB,\n"
           "                         GiB; default 256M; 0: no ceiling); past it the\n"
           "                         clients with the most waiting are closed first\n"
#endif
           "  --log-level LEVEL      verbose, debug, info, warn, error, silent (default info)\n"
           "  --ready-file PATH      once serving, write PATH with the lines pid=N,\n"
           "                         http=PORT, tcp=PORT (-1: off) and socket=PATH;\n"
           "                         removed at a clean stop\n"
           "  --session-file PATH    where the sessions this daemon holds are listed while\n"
           "                         they live, so that after a crash the next start ends\n"
           "                         them (default:\n"
           "                         $CONFIG_PLUGIN_ROOT/var/run/webconfigd/sessions;\n"
           "                         'none': not kept)\n"
           "  --help                 this text\n"
           "  --version              the version\n"
           "\n"
           "SIGINT or SIGTERM stops the daemon: it stops taking requests, unloads the\n"
           "plug-in and exits 0. Exit status 1: the plug-in or a socket could not be set\n"
           "up; 2: bad command line.\n";
}

parse_result parse_options(const std::vector<std::string>& args, daemon_options& out,
                           std::string& error) {
    out.plugin = default_plugin_path();
    out.www = default_www();
    out.socket = devpaths::resolve(devpaths::kWebconfigdSocket);
    out.session_file = devpaths::resolve("/var/run/webconfigd/sessions");
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_value = false;
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        auto need = [&](std::string& v) {
            if (has_value) {
                v = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        long n = 0;
        std::string v;
        if (a == "--help" || a == "-h") return parse_result::help;
        if (a == "--version") return parse_result::version;
        if (a == "--plugin") {
            if (!need(out.plugin)) return parse_result::error;
        } else if (a == "--socket") {
            if (!need(v)) return parse_result::error;
            out.socket = v == "none" ? "" : v;
        } else if (a == "--tcp-port") {
            if (!need(v)) return parse_result::error;
            if (!to_int(v, 0, 65535, n)) {
                error = "--tcp-port: not a port number: " + v;
                return parse_result::error;
            }
            out.tcp_port = static_cast<int>(n);
        } else if (a == "--http") {
            if (!need(v)) return parse_result::error;
            if (v == "none" || v == "off") {
                out.http = false;
                continue;
            }
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || !to_int(v.substr(colon + 1), 0, 65535, n)) {
                error = "--http: expected ADDRESS:PORT, e.g. 127.0.0.1:8080, got " + v;
                return parse_result::error;
            }
            out.http = true;
            out.http_address = v.substr(0, colon);
            if (out.http_address.size() > 2 && out.http_address.front() == '[' &&
                out.http_address.back() == ']')
                out.http_address = out.http_address.substr(1, out.http_address.size() - 2);
            // The server binds a numeric address; "localhost" is the
            // loopback one (no name lookup, which could give another).
            if (out.http_address == "localhost") out.http_address = "127.0.0.1";
            in6_addr any{};
            if (inet_pton(AF_INET, out.http_address.c_str(), &any) != 1 &&
                inet_pton(AF_INET6, out.http_address.c_str(), &any) != 1) {
                error =
                    "--http: ADDRESS must be a numeric IPv4 or IPv6 address or localhost, "
                    "e.g. 127.0.0.1:8080, got " +
                    v;
                return parse_result::error;
            }
            out.http_port = static_cast<uint16_t>(n);
        } else if (a == "--socket-mode") {
            if (!need(v)) return parse_result::error;
            mode_t m = 0;
            if (!socket_mode::parse(v, m)) {
                error = "--socket-mode: expected an octal mode such as 0660, got '" + v + "'";
                return parse_result::error;
            }
            out.socket_mode = m;
        } else if (a == "--socket-group") {
            if (!need(out.socket_group)) return parse_result::error;
        } else if (a == "--allow-host") {
            if (!need(v)) return parse_result::error;
            if (v.empty() || v.find_first_of("/ \t") != std::string::npos) {
                error =
                    "--allow-host: expected a host name such as device.example, got '" + v + "'";
                return parse_result::error;
            }
            out.allow_hosts.push_back(v);
        } else if (a == "--allow-origin") {
            if (!need(v)) return parse_result::error;
            if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
                error =
                    "--allow-origin: expected scheme://host[:port], e.g. "
                    "https://device.example, got '" +
                    v + "'";
                return parse_result::error;
            }
            out.allow_origins.push_back(v);
        } else if (a == "--www") {
            if (!need(out.www)) return parse_result::error;
        } else if (a == "--workers" || a == "--io-threads" || a == "--max-pending" ||
                   a == "--max-http-connections" || a == "--max-http-connections-per-peer") {
            if (!need(v)) return parse_result::error;
            const bool large = a == "--max-pending" || a == "--max-http-connections" ||
                               a == "--max-http-connections-per-peer";
            if (!to_int(v, 1, large ? 1000000 : 64, n)) {
                error = a + ": expected a positive number, got " + v;
                return parse_result::error;
            }
            if (a == "--workers")
                out.workers = static_cast<int>(n);
            else if (a == "--io-threads")
                out.io_threads = static_cast<int>(n);
            else if (a == "--max-http-connections")
                out.max_http_connections = static_cast<size_t>(n);
            else if (a == "--max-http-connections-per-peer")
                out.max_http_per_peer = static_cast<size_t>(n);
            else
                out.max_pending = static_cast<size_t>(n);
        } else if (a == "--max-publisher-connections") {
            if (!need(v)) return parse_result::error;
            if (!to_int(v, 1, plugin_environment::kMaxPublishersMost, n)) {
                error = a + ": expected a number from 1 to " +
                        std::to_string(plugin_environment::kMaxPublishersMost) + ", got " + v;
                return parse_result::error;
            }
            out.max_publishers = static_cast<uint32_t>(n);
        } else if (a == "--ws-idle-timeout" || a == "--http-header-timeout" ||
                   a == "--ws-login-timeout") {
            if (!need(v)) return parse_result::error;
            if (!to_int(v, 1, 86400, n)) {
                error = a + ": expected seconds (1..86400), got " + v;
                return parse_result::error;
            }
            (a == "--ws-idle-timeout"       ? out.ws_idle_timeout
             : a == "--http-header-timeout" ? out.http_header_timeout
                                            : out.ws_login_timeout) = std::chrono::seconds(n);
        } else if (a == "--max-output-total" || a == "--ws-output-limit") {
            if (!need(v)) return parse_result::error;
            size_t bytes = 0;
            if (!to_bytes(v, bytes) || (a == "--ws-output-limit" && bytes == 0)) {
                error = a + ": expected bytes like 268435456 or 256M, got " + v;
                return parse_result::error;
            }
            (a == "--ws-output-limit" ? out.ws_output_limit : out.max_output_total) = bytes;
        } else if (a == "--log-level") {
            if (!need(v)) return parse_result::error;
            const int level = log_level_from_name(v);
            if (level < 0) {
                error = "--log-level: unknown level '" + v +
                        "' (verbose, debug, info, warn, error, silent)";
                return parse_result::error;
            }
            out.log_level = level;
        } else if (a == "--ready-file") {
            if (!need(out.ready_file)) return parse_result::error;
        } else if (a == "--session-file") {
            if (!need(v)) return parse_result::error;
            out.session_file = v == "none" ? "" : v;
        } else {
            error = "unknown option: " + args[i] + " (see --help)";
            return parse_result::error;
        }
    }
    if (out.socket.empty() && out.tcp_port < 0 && !out.http) {
        error =
            "no way for clients to reach the daemon: --socket none, no --tcp-port and --http none";
        return parse_result::error;
    }
    return parse_result::run;
}

}  // namespace webconfigd
