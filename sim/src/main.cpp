// mgrapi-sim: the management service simulator as a daemon.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "hv/hlog.h"
#include "log_to_stderr.h"
#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"
#include "project_version.h"
#include "socket_mode.h"
#include "stop_signals.h"

namespace {

void usage(FILE* out) {
    const mgrsim::service_limits defaults;
    std::fprintf(out,
                 "usage: mgrapi-sim [--root DIR] [--users FILE] [--peer-id N] [--no-bus]\n"
                 "                  [--max-sessions N] [--max-sessions-per-user N]\n"
                 "                  [--session-ttl SECONDS] [--debug-methods]\n"
                 "                  [--socket-mode MODE] [--socket-group GROUP]\n"
                 "       mgrapi-sim [--root DIR] [--users FILE] --add-user NAME  "
                 "(password on standard input)\n"
                 "\n"
                 "Simulates the device's management service on DIR/var/sockets/mgr_api.sock.\n"
                 "\n"
                 "  --root DIR       device root (default: $CONFIG_PLUGIN_ROOT, else /)\n"
                 "  --users FILE     users file (default: DIR/var/lib/mgrapi-sim/users)\n"
                 "  --peer-id N      own IPC bus peer id (default: %u)\n"
                 "  --no-bus         do not publish on the IPC bus\n"
                 "  --max-sessions N\n"
                 "                   sessions open at a time in all (default: %zu)\n"
                 "  --max-sessions-per-user N\n"
                 "                   sessions open at a time per user name (default: %zu)\n"
                 "  --session-ttl SECONDS\n"
                 "                   end sessions unused for this long, releasing their edit\n"
                 "                   lock (default: %lld; 0: never)\n"
                 "  --socket-mode MODE\n"
                 "                   octal mode of the sockets it binds, whatever the umask\n"
                 "                   (default 0660)\n"
                 "  --socket-group GROUP\n"
                 "                   group (name or number) of those sockets (default: its\n"
                 "                   own)\n"
                 "  --debug-methods  serve debug.echo, debug.sleep and debug.set_delay (for\n"
                 "                   tests: any caller could stall the service with them)\n"
                 "  --add-user NAME  add NAME to the users file, or change its password, with\n"
                 "                   the first line of standard input as the password; exit\n"
                 "  --help           this text\n"
                 "  --version        the version\n"
                 "\n"
                 "Stops on SIGINT or SIGTERM.\n",
                 mgrsim::kDefaultBusPeerId, defaults.max_sessions, defaults.max_sessions_per_user,
                 static_cast<long long>(defaults.session_ttl.count()));
}

// Checks only that an argument follows index i; the caller then consumes it with ++i. The next
// argument is taken as the value whatever it looks like, so "--users --no-bus" names a file
// "--no-bus".
bool need_value(int i, int argc, const char* flag) {
    if (i + 1 < argc) return true;
    std::fprintf(stderr, "mgrapi-sim: %s needs a value (see --help)\n", flag);
    return false;
}

// A whole decimal number in [lo, hi] as the value of `flag`.
bool parse_count(const char* text, const char* flag, unsigned long long lo, unsigned long long hi,
                 unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        std::fprintf(stderr, "mgrapi-sim: %s '%s' must be a whole number from %llu to %llu\n", flag,
                     text, lo, hi);
        return false;
    }
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Logger lines to stderr with either event library.
    logger_set_handler(hv_default_logger(), cp_log_to_stderr);
    std::string root;
    bool root_given = false;
    std::string users;
    std::string add_name;
    bool add = false;
    mgrsim::simulator::options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::puts(cp_version_line("mgrapi-sim").c_str());
            return 0;
        } else if (a == "--root") {
            if (!need_value(i, argc, "--root")) return 2;
            root = argv[++i];
            root_given = true;
        } else if (a == "--users") {
            if (!need_value(i, argc, "--users")) return 2;
            users = argv[++i];
        } else if (a == "--peer-id") {
            if (!need_value(i, argc, "--peer-id")) return 2;
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || v > 0xFFFFFFFFul) {
                std::fprintf(stderr, "mgrapi-sim: --peer-id '%s' is not a peer id\n", argv[i]);
                return 2;
            }
            opts.bus_peer_id = static_cast<uint32_t>(v);
        } else if (a == "--no-bus") {
            opts.use_bus = false;
        } else if (a == "--max-sessions" || a == "--max-sessions-per-user" ||
                   a == "--session-ttl") {
            if (!need_value(i, argc, a.c_str())) return 2;
            unsigned long long v = 0;
            const bool ttl = a == "--session-ttl";
            if (!parse_count(argv[++i], a.c_str(), ttl ? 0 : 1, ttl ? 366ull * 24 * 3600 : 10000000,
                             v))
                return 2;
            if (ttl)
                opts.limits.session_ttl = std::chrono::seconds(static_cast<long long>(v));
            else if (a == "--max-sessions")
                opts.limits.max_sessions = static_cast<size_t>(v);
            else
                opts.limits.max_sessions_per_user = static_cast<size_t>(v);
        } else if (a == "--socket-mode") {
            if (!need_value(i, argc, "--socket-mode")) return 2;
            mode_t m = 0;
            if (!socket_mode::parse(argv[++i], m)) {
                std::fprintf(stderr,
                             "mgrapi-sim: --socket-mode '%s' is not an octal mode such as 0660\n",
                             argv[i]);
                return 2;
            }
            opts.socket_mode = m;
        } else if (a == "--socket-group") {
            if (!need_value(i, argc, "--socket-group")) return 2;
            std::string why;
            if (!socket_mode::resolve_group(argv[++i], opts.socket_group, why)) {
                std::fprintf(stderr, "mgrapi-sim: --socket-group: %s\n", why.c_str());
                return 2;
            }
        } else if (a == "--debug-methods") {
            opts.limits.debug_methods = true;
        } else if (a == "--add-user") {
            if (!need_value(i, argc, "--add-user")) return 2;
            add_name = argv[++i];
            add = true;
        } else {
            std::fprintf(stderr, "mgrapi-sim: unknown argument '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    // The device paths (and the IPC library) read the root from the
    // environment, once: set it before anything resolves a path.
    if (root_given) setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
    opts.users_file = users.empty() ? mgrsim::simulator::default_users_file() : users;

    if (add) {
        std::string password;
        if (!std::getline(std::cin, password) || password.empty()) {
            std::fprintf(stderr, "mgrapi-sim: no password on standard input\n");
            return 2;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
        const mgrsim::users_result r = mgrsim::add_user(opts.users_file, add_name, password);
        if (!r.ok) {
            std::fprintf(stderr, "mgrapi-sim: %s\n", r.error.c_str());
            return 1;
        }
        std::fprintf(stderr, "mgrapi-sim: user '%s' saved in %s\n", add_name.c_str(),
                     opts.users_file.c_str());
        return 0;
    }

    // Every thread inherits these: only the wait below takes the signals.
    const cp::stop_signals stop_signals;

    // The bus sockets it binds get no more than the socket mode either.
    ::umask(socket_mode::umask_for(opts.socket_mode));
    mgrsim::simulator sim(opts);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "mgrapi-sim: %s\n", error.c_str());
        return 1;
    }
    if (access(sim.opts().users_file.c_str(), R_OK) != 0)
        std::fprintf(stderr,
                     "mgrapi-sim: warning: users file %s cannot be read; session.login will "
                     "fail (add users with --add-user NAME)\n",
                     sim.opts().users_file.c_str());
    std::fprintf(stderr, "mgrapi-sim: serving %s (users %s, events %s, IPC peer %s)\n",
                 sim.opts().socket_path.c_str(), sim.opts().users_file.c_str(),
                 sim.opts().ws_socket_path.c_str(),
                 opts.use_bus ? std::to_string(opts.bus_peer_id).c_str() : "off");
    const int sig = stop_signals.wait();
    std::fprintf(stderr, "mgrapi-sim: %s, stopping\n", strsignal(sig));
    sim.stop();
    return 0;
}
