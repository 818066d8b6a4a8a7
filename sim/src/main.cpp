// mgrapi-sim: the management service simulator as a daemon.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"

namespace {

// The text is a printf format: its one %u is filled from kDefaultBusPeerId, so the help follows
// that constant. A literal percent sign added here must be written as %%.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: mgrapi-sim [--root DIR] [--users FILE] [--peer-id N] [--no-bus]\n"
                 "       mgrapi-sim [--root DIR] [--users FILE] --add-user NAME  "
                 "(password on standard input)\n"
                 "\n"
                 "Simulates the device's management service on DIR/var/sockets/mgr_api.sock.\n"
                 "\n"
                 "  --root DIR       device root (default: $CONFIG_PLUGIN_ROOT, else /)\n"
                 "  --users FILE     users file (default: DIR/var/lib/mgrapi-sim/users)\n"
                 "  --peer-id N      own IPC bus peer id (default: %u)\n"
                 "  --no-bus         do not publish on the IPC bus\n"
                 "  --add-user NAME  add NAME to the users file, or change its password, with\n"
                 "                   the first line of standard input as the password; exit\n"
                 "  --help           this text\n"
                 "\n"
                 "Stops on SIGINT or SIGTERM.\n",
                 mgrsim::kDefaultBusPeerId);
}

// Checks only that an argument follows index i; the caller then consumes it with ++i. The next
// argument is taken as the value whatever it looks like, so "--users --no-bus" names a file
// "--no-bus".
bool need_value(int i, int argc, const char* flag) {
    if (i + 1 < argc) return true;
    std::fprintf(stderr, "mgrapi-sim: %s needs a value (see --help)\n", flag);
    return false;
}

}  // namespace

// Exit status: 0 after help, a saved user or a stop by signal; 2 for a bad command line or no
// password on standard input; 1 when saving the user or starting the simulator fails.
int main(int argc, char** argv) {
    std::string root;
    // Kept apart from root so that an explicit empty --root still replaces a CONFIG_PLUGIN_ROOT
    // inherited from the environment.
    bool root_given = false;
    std::string users;
    std::string add_name;
    bool add = false;
    mgrsim::simulator::options opts;
    // Arguments take effect from left to right: a repeated option keeps its last value, and an
    // error placed before --help wins over it.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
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
            // The first test is needed because strtoul leaves end at the terminating NUL for an
            // empty string, which the second test would accept. "60x" stops at the x and is
            // refused. Where unsigned long has 64 bits, 4294967296 fails the range test instead of
            // being cut to 0 by the cast below.
            if (*argv[i] == '\0' || *end != '\0' || v > 0xFFFFFFFFul) {
                std::fprintf(stderr, "mgrapi-sim: --peer-id '%s' is not a peer id\n", argv[i]);
                return 2;
            }
            opts.bus_peer_id = static_cast<uint32_t>(v);
        } else if (a == "--no-bus") {
            opts.use_bus = false;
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
    // A path from --users is used as given and is not placed under the root.
    opts.users_file = users.empty() ? mgrsim::simulator::default_users_file() : users;

    if (add) {
        std::string password;
        if (!std::getline(std::cin, password) || password.empty()) {
            std::fprintf(stderr, "mgrapi-sim: no password on standard input\n");
            return 2;
        }
        // getline removes only the LF, so input with CR LF line ends would otherwise make the CR
        // part of the password.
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

    // Every thread inherits these: only sigwait below takes the signals.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Must come before start() creates threads. A signal that arrives during startup stays pending
    // until sigwait takes it, so it still leads to an orderly stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    mgrsim::simulator sim(opts);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "mgrapi-sim: %s\n", error.c_str());
        return 1;
    }
    // Only a warning, because the service reads the file at each login: users added later work
    // without a restart.
    if (access(sim.opts().users_file.c_str(), R_OK) != 0)
        std::fprintf(stderr,
                     "mgrapi-sim: warning: users file %s cannot be read; session.login will "
                     "fail (add users with --add-user NAME)\n",
                     sim.opts().users_file.c_str());
    std::fprintf(stderr, "mgrapi-sim: serving %s (users %s, events %s, IPC peer %s)\n",
                 sim.opts().socket_path.c_str(), sim.opts().users_file.c_str(),
                 sim.opts().ws_socket_path.c_str(),
                 opts.use_bus ? std::to_string(opts.bus_peer_id).c_str() : "off");
    int sig = 0;
    // No handler runs: the signal is taken here in ordinary thread context, so printing and
    // joining threads afterwards is allowed. Both signals stay blocked, so a second Ctrl-C does
    // not cut stop() short.
    sigwait(&set, &sig);
    std::fprintf(stderr, "mgrapi-sim: %s, stopping\n", strsignal(sig));
    sim.stop();
    return 0;
}
