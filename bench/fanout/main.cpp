// fanout_bench: the plug-in's fan-out beside Redis pub/sub and the kernel's
// own limit, on the same machine in one run. See usage() and
// bench/fanout/fanout.h.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "fanout.h"
#include "table.h"

#ifdef FANOUT_HAVE_PEERS
#include "peers.h"
#endif

namespace {

using namespace fanout;
using json = nlohmann::json;
namespace fs = std::filesystem;

void usage(FILE* out) {
    std::fputs(
        "usage: fanout_bench [options]\n"
        "\n"
        "One publisher's events copied to N subscribers, six ways on this machine:\n"
        "  plugin   webconfigd with libconfig-plugin.so: clients subscribed over its UNIX\n"
        "           socket, the publisher writing NUL-terminated alarm texts to\n"
        "           /var/sockets/vorn_webs_alarm.sock (under a private temp root)\n"
        "  libhv    the same with webconfigd and the plug-in of the build on upstream\n"
        "           libhv (--libhv-build), the build a device carries\n"
        "  redis    a private redis-server on a UNIX socket: SUBSCRIBE clients, the\n"
        "           publisher pipelining PUBLISH through hiredis\n"
        "  kernel   the same bytes written by one thread into N UNIX socketpairs, one\n"
        "           write per event per reader, and batched to 64 KiB\n"
        "  websocket webconfigd as for plugin, the clients logged in and subscribed on its\n"
        "           /ws (HTTP on a free loopback port), one event per message\n"
        "  ws_anchor bench/ws-anchor/broadcast.js under node: the ws package relaying one\n"
        "           publisher connection's messages to N subscribers (run npm ci in\n"
        "           bench/ws-anchor first)\n"
        "Every subscriber must receive every event, in order, whole.\n"
        "\n"
        "  --clients LIST      numbers of subscribers (default 1,10,100)\n"
        "  --big               add 1000 to the list\n"
        "  --sizes LIST        event sizes in bytes, at least 128 (default 256,2048)\n"
        "  --seconds S         each run publishes for at least S seconds (default 2)\n"
        "  --rate R            events/s of the paced runs that measure latency\n"
        "                      (default 1000; 0: no paced runs)\n"
        "  --window W          events the publisher may be ahead of the slowest\n"
        "                      subscriber, in every column (default 1024)\n"
        "  --readers T         reader threads, at most one per subscriber (default 4)\n"
        "  --reps R            repeat every run R times, interleaved; the tables show\n"
        "                      medians and the ranges (default 1)\n"
        "  --stalled K         K more subscribers in every server's flood runs\n"
        "                      that never read: when each server cuts them off, its\n"
        "                      peak RSS meanwhile and its RSS once the cuts are over\n"
        "                      (default 0)\n"
        "  --only LIST         plugin, libhv, websocket, redis, ws_anchor, kernel\n"
        "                      (comma-separated; default all)\n"
        "  --json FILE         also write the figures as JSON\n"
        "  --webconfigd PATH   (default: beside this program)\n"
        "  --mgrapi-sim PATH   (default: beside this program)\n"
        "  --plugin PATH       (default: ../lib/libconfig-plugin.so beside this program)\n"
        "  --libhv-build DIR   build folder of the libhv build: its bin/webconfigd and\n"
        "                      lib/libconfig-plugin.so (default: build-libhv beside this\n"
        "                      program's build folder)\n"
        "  --redis-server PATH (default: redis-server from PATH)\n"
        "  --node PATH         (default: node from PATH)\n"
        "  --ws-anchor FILE    (default: broadcast.js of the source tree's bench/ws-anchor)\n"
        "  --sim-arg ARG       one more flag for mgrapi-sim (repeat for several)\n"
        "  --host-arg ARG      one more flag for webconfigd (repeat for several),\n"
        "                      e.g. --host-arg --io-threads=4\n"
        "  --keep              keep the temp root (logs of webconfigd, mgrapi-sim, redis)\n"
        "  --help\n"
        "\n"
        "Exit status: 0 when every run that ran delivered every event, 1 when one did\n"
        "not, 2 on a bad command line.\n",
        out);
}

// Splits at commas and converts each item with strtol, so "1,10,100" gives {1, 10, 100}. "1,,2",
// "10x", "0" and "-5" are refused, and so is an empty string, which yields no items. A trailing
// comma is accepted, because getline finds nothing after it. The list is cleared first, so a
// default is replaced and not extended; after a refusal it may hold the items before the bad one.
bool parse_list(const std::string& s, std::vector<long>& out) {
    out.clear();
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v <= 0) return false;
        out.push_back(v);
    }
    return !out.empty();
}

// Walks PATH from left to right, and the first directory with an executable of that name wins.
// Empty entries are passed over, and an unset PATH is read as /usr/bin:/bin. An empty result means
// not found, which main() turns into a skipped Redis column.
std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

// Resolves the kernel's link to the running executable, so the default paths of the other programs
// depend neither on the working directory nor on argv[0]. If the link cannot be read, the working
// directory is used instead.
std::string self_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> clients{1, 10, 100}, sizes{256, 2048};
    bool big = false, keep = false;
    run_params base;
    base.rate = 1000;
    std::string json_file;
    std::set<std::string> only;
    const std::string dir = self_dir();
    plugin_setup ps;
    ps.webconfigd = dir + "/webconfigd";
    ps.mgrapi_sim = dir + "/mgrapi-sim";
    ps.plugin = (fs::path(dir).parent_path() / "lib" / "libconfig-plugin.so").string();
    std::string libhv_build = (fs::path(dir).parent_path().parent_path() / "build-libhv").string();
    std::string redis_server = find_in_path("redis-server");
    std::string node = find_in_path("node");
    std::string anchor_script = FANOUT_SOURCE_DIR "/../ws-anchor/broadcast.js";
    int reps = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fanout_bench: %s needs a value (see --help)\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](double lo) {
            const std::string v = value();
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || d < lo) {
                std::fprintf(stderr, "fanout_bench: %s: expected a number >= %g, got '%s'\n",
                             a.c_str(), lo, v.c_str());
                std::exit(2);
            }
            return d;
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--clients" || a == "--sizes") {
            const std::string v = value();
            if (!parse_list(v, a == "--clients" ? clients : sizes)) {
                std::fprintf(
                    stderr, "fanout_bench: %s: expected positive numbers like 1,10,100, got '%s'\n",
                    a.c_str(), v.c_str());
                return 2;
            }
        } else if (a == "--big") {
            big = true;
        } else if (a == "--seconds") {
            base.seconds = number(0.1);
        } else if (a == "--rate") {
            base.rate = number(0);
        } else if (a == "--window") {
            base.window = static_cast<uint64_t>(number(1));
        } else if (a == "--readers") {
            base.readers = static_cast<int>(number(1));
        } else if (a == "--reps") {
            reps = static_cast<int>(number(1));
        } else if (a == "--node") {
            node = value();
        } else if (a == "--ws-anchor") {
            anchor_script = value();
        } else if (a == "--sim-arg") {
            ps.sim_args.push_back(value());
        } else if (a == "--stalled") {
            base.stalled = static_cast<int>(number(0));
        } else if (a == "--only") {
            std::stringstream in(value());
            std::string c;
            while (std::getline(in, c, ',')) {
                if (c != "plugin" && c != "libhv" && c != "redis" && c != "kernel" &&
                    c != "websocket" && c != "ws_anchor") {
                    std::fprintf(stderr,
                                 "fanout_bench: --only: unknown column '%s' (plugin, libhv, "
                                 "websocket, redis, ws_anchor, kernel)\n",
                                 c.c_str());
                    return 2;
                }
                only.insert(c);
            }
        } else if (a == "--json") {
            json_file = value();
        } else if (a == "--webconfigd") {
            ps.webconfigd = value();
        } else if (a == "--mgrapi-sim") {
            ps.mgrapi_sim = value();
        } else if (a == "--plugin") {
            ps.plugin = value();
        } else if (a == "--libhv-build") {
            libhv_build = value();
        } else if (a == "--host-arg") {
            ps.host_args.push_back(value());
        } else if (a == "--redis-server") {
            redis_server = value();
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "fanout_bench: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (big) clients.push_back(1000);
    for (long s : sizes)
        if (s < static_cast<long>(kMinPayloadSize)) {
            std::fprintf(stderr,
                         "fanout_bench: --sizes: %ld is below the smallest event size, %zu\n", s,
                         kMinPayloadSize);
            return 2;
        }
    auto want = [&](const char* c) { return only.empty() || only.count(c) != 0; };

    signal(SIGPIPE, SIG_IGN);
    // Each subscriber is a descriptor here and one in the server that
    // inherits this limit (the kernel column's writing ends are in a child
    // process of their own, and a group of them here while it is handed
    // over).
    const long most = *std::max_element(clients.begin(), clients.end()) + base.stalled;
    const std::string fd_note = raise_descriptor_limit(static_cast<uint64_t>(most) + 512);
    if (!fd_note.empty()) std::fprintf(stderr, "fanout_bench: %s\n", fd_note.c_str());

    char tmpl[] = "/tmp/fanout-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("fanout_bench: mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    ps.root = root;
    for (const char* d : {"/var/sockets", "/var/lib/vorn", "/var/lib/mgrapi-sim", "/redis"})
        fs::create_directories(root + d);
    setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
    // The plug-in's system log lines stay off the machine's syslog.
    setenv("LSYSLOG_SYSLOG", "0", 0);

    std::string plugin_skip;
    if (want("plugin") || want("websocket") || want("libhv")) {
        if (::access(ps.webconfigd.c_str(), X_OK) != 0)
            plugin_skip = "webconfigd not found at " + ps.webconfigd +
                          " (build the webconfigd target, or pass --webconfigd PATH)";
        else if (::access(ps.mgrapi_sim.c_str(), X_OK) != 0)
            plugin_skip = "mgrapi-sim not found at " + ps.mgrapi_sim +
                          " (build the mgrapi-sim target, or pass --mgrapi-sim PATH)";
        else if (::access(ps.plugin.c_str(), R_OK) != 0)
            plugin_skip = "the plug-in is not at " + ps.plugin +
                          " (build config_plugin, or pass --plugin PATH)";
        if (plugin_skip.empty()) {
#ifdef FANOUT_HAVE_PEERS
            peers_generate((root + "/var/lib/vorn/peers").c_str());
#endif
            ps.password = "fanout-bench-" + std::to_string(getpid());
            const pid_t p = spawn(ps.mgrapi_sim, {"--root", root, "--add-user", "bench"},
                                  root + "/mgrapi-sim.log", ps.password + "\n");
            if (wait_process(p, 10000) != 0)
                plugin_skip = "mgrapi-sim --add-user failed; see " + root + "/mgrapi-sim.log";
        }
    }
    // The libhv build's webconfigd and plug-in on the same root, with the
    // same simulator and user.
    plugin_setup libhv_ps = ps;
    libhv_ps.webconfigd = libhv_build + "/bin/webconfigd";
    libhv_ps.plugin = libhv_build + "/lib/libconfig-plugin.so";
    std::string libhv_skip = plugin_skip;
    if (libhv_skip.empty() && want("libhv")) {
        if (::access(libhv_ps.webconfigd.c_str(), X_OK) != 0 ||
            ::access(libhv_ps.plugin.c_str(), R_OK) != 0)
            libhv_skip = "no libhv build at " + libhv_build +
                         " (bin/webconfigd and lib/libconfig-plugin.so; see docs/libhv-build.md, "
                         "or pass --libhv-build DIR)";
    }
    std::string redis_skip;
    if (want("redis") && (redis_server.empty() || ::access(redis_server.c_str(), X_OK) != 0))
        redis_skip =
            "redis-server not found (Debian: apt-get install redis-server, or pass "
            "--redis-server PATH)";

    std::string anchor_skip;
    if (want("ws_anchor")) {
        const std::string modules = fs::path(anchor_script).parent_path() / "node_modules" / "ws";
        if (node.empty() || ::access(node.c_str(), X_OK) != 0)
            anchor_skip = "node not found (scripts/install-deps.sh, or pass --node PATH)";
        else if (::access(anchor_script.c_str(), R_OK) != 0)
            anchor_skip = "no " + anchor_script + " (pass --ws-anchor FILE)";
        else if (!fs::is_directory(modules))
            anchor_skip = "the ws package is not installed: run npm ci in " +
                          fs::path(anchor_script).parent_path().string();
    }

    const unsigned cores = std::thread::hardware_concurrency();
    const std::string load_before = load_average();
    std::vector<config_result> all;
    for (long n : clients)
        for (long s : sizes) {
            config_result c;
            c.clients = static_cast<int>(n);
            c.size = static_cast<size_t>(s);
            all.push_back(std::move(c));
        }
    for (int rep = 0; rep < reps; ++rep)
        for (auto& c : all) {
            run_params flood = base;
            flood.clients = c.clients;
            flood.size = c.size;
            flood.rate = 0;
            run_params paced = flood;
            paced.rate = base.rate;
            paced.stalled = 0;
            if (reps > 1)
                std::fprintf(stderr, "fanout_bench: repetition %d of %d, N=%d S=%zu ...\n", rep + 1,
                             reps, c.clients, c.size);
            else
                std::fprintf(stderr, "fanout_bench: N=%d S=%zu ...\n", c.clients, c.size);
            c.reps.emplace_back();
            std::vector<run_result>& runs = c.reps.back();
            auto add = [&](std::vector<run_result> rs) {
                for (auto& r : rs) runs.push_back(std::move(r));
            };
            auto skipped = [&](const char* col, const std::string& why) {
                run_result r;
                r.column = col;
                r.mode = "flood";
                r.skipped = why;
                runs.push_back(r);
            };
            if (want("plugin")) {
                if (plugin_skip.empty())
                    add(run_plugin("plugin", flood, paced, ps));
                else
                    skipped("plugin", plugin_skip);
            }
            if (want("libhv")) {
                if (libhv_skip.empty())
                    add(run_plugin("libhv", flood, paced, libhv_ps));
                else
                    skipped("libhv", libhv_skip);
            }
            if (want("redis")) {
                if (redis_skip.empty())
                    add(run_redis(flood, paced, redis_server, root + "/redis"));
                else
                    skipped("redis", redis_skip);
            }
            if (want("websocket")) {
                if (plugin_skip.empty())
                    add(run_websocket(flood, paced, ps));
                else
                    skipped("websocket", plugin_skip);
            }
            if (want("ws_anchor")) {
                if (anchor_skip.empty())
                    add(run_ws_anchor(flood, paced, node, anchor_script, root));
                else
                    skipped("ws_anchor", anchor_skip);
            }
            if (want("kernel")) add(run_kernel(flood, paced));
        }
    for (auto& c : all) fold(c);

    const std::string load_after = load_average();
    print_table(all, base, cores, reps);
    std::printf("load average (1, 5, 15 min) when the runs began: %s; when they ended: %s\n",
                load_before.c_str(), load_after.c_str());

    bool failed = false;
    json out = json::object();
    utsname u{};
    uname(&u);
    out["machine"] = {{"cores", cores},
                      {"kernel", std::string(u.release)},
                      {"load_average", {{"began", load_before}, {"ended", load_after}}}};
    out["params"] = {{"seconds", base.seconds},
                     {"paced_rate", base.rate},
                     {"window", base.window},
                     {"readers_max", base.readers},
                     {"stalled", base.stalled},
                     {"clock", "CLOCK_MONOTONIC"},
                     {"reps", reps}};
    out["configs"] = json::array();
    for (const auto& c : all) {
        for (const auto& rep : c.reps)
            for (const auto& r : rep)
                if (r.ran && (r.failed_clients || !r.failure.empty())) failed = true;
        out["configs"].push_back(config_json(c));
    }
    if (!json_file.empty()) {
        std::ofstream f(json_file, std::ios::trunc);
        f << out.dump(2) << "\n";
        if (!f) {
            std::fprintf(stderr, "fanout_bench: cannot write %s\n", json_file.c_str());
            failed = true;
        } else {
            std::printf("figures written to %s\n", json_file.c_str());
        }
    }
    if (keep) {
        std::printf("temp root kept: %s\n", root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return failed ? 1 : 0;
}
