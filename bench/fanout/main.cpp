// fanout_bench: the plug-in's fan-out beside Redis pub/sub and the kernel's
// own limit, on the same machine in one run. See usage() and
// bench/fanout/fanout.h.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "fanout.h"

#ifdef FANOUT_HAVE_PEERS
#include "peers.h"
#endif

namespace {

using namespace fanout;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The defaults quoted here are plain text, so a default changed in main() or in run_params has to
// be changed here too. The stream is a parameter, and --help passes stdout; a bad command line
// prints one line on stderr that points to --help.
void usage(FILE* out) {
    std::fputs(
        "usage: fanout_bench [options]\n"
        "\n"
        "One publisher's events copied to N subscribers, three ways on this machine:\n"
        "  plugin   webconfigd with libconfig-plugin.so: clients subscribed over its UNIX\n"
        "           socket, the publisher writing NUL-terminated alarm texts to\n"
        "           /var/sockets/vorn_webs_alarm.sock (under a private temp root)\n"
        "  redis    a private redis-server on a UNIX socket: SUBSCRIBE clients, the\n"
        "           publisher pipelining PUBLISH through hiredis\n"
        "  kernel   the same bytes written by one thread into N UNIX socketpairs, one\n"
        "           write per event per reader, and batched to 64 KiB\n"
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
        "  --stalled K         K more subscribers in the plugin's and Redis's flood runs\n"
        "                      that never read: when each server cuts them off, and its\n"
        "                      peak RSS meanwhile (default 0)\n"
        "  --only LIST         plugin, redis, kernel (comma-separated; default all)\n"
        "  --json FILE         also write the figures as JSON\n"
        "  --webconfigd PATH   (default: beside this program)\n"
        "  --mgrapi-sim PATH   (default: beside this program)\n"
        "  --plugin PATH       (default: ../lib/libconfig-plugin.so beside this program)\n"
        "  --redis-server PATH (default: redis-server from PATH)\n"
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

// One line of the tables: a subscriber count and an event size with the runs made for them.
// Columns that were wanted but could not run are in here as well, with ran unset and a reason.
struct config_result {
    int clients;
    size_t size;
    std::vector<run_result> runs;
};

// Gives nullptr both for a run that was not asked for and for one that was skipped; the formatters
// below print either as "-". The pointer refers into c.runs, so it must not be kept across a
// change to that vector.
const run_result* find(const config_result& c, const char* column, const char* mode) {
    for (const auto& r : c.runs)
        if (r.column == column && r.mode == mode && r.ran) return &r;
    return nullptr;
}

std::string num(double v, int prec = 2) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

// Scales to millions with three decimals: 2500000 events/s prints as 2.500.
std::string rate_m(const run_result* r) {
    return r ? num(r->events_per_s / 1e6, 3) : "-";
}

// How many times b's rate a reaches: 3.0 M against 2.0 M prints 1.50. A missing run or a zero
// divisor gives "-", not a division by zero.
std::string ratio(const run_result* a, const run_result* b) {
    return a && b && b->events_per_s > 0 ? num(a->events_per_s / b->events_per_s, 2) : "-";
}

// Microseconds; from 100 ms on, milliseconds with "ms".
std::string us(double v) {
    // Both forms usually stay within five characters (99999, or 150000 as 150ms), so a p50/p99
    // pair fits the 11-character cells of the table.
    return v < 100000 ? num(v, 0) : num(v / 1000, 0) + "ms";
}

std::string lat(const run_result* r) {
    if (!r) return "-";
    return us(r->p50_us) + "/" + us(r->p99_us);
}

// A negative cpu_s_per_m stands for no figure and must not be printed as a number.
std::string cpu(const run_result* r) {
    return r && r->cpu_s_per_m >= 0 ? num(r->cpu_s_per_m, 2) : "-";
}

// The higher of two peaks, so 38.9 and 40.2 print as 40.2. Starting from -1 means that a run
// without a figure, which carries a negative value, cannot win, and that two such runs give "-".
// Either pointer may be null.
std::string rss(const run_result* a, const run_result* b) {
    double v = -1;
    for (const auto* r : {a, b})
        if (r && r->server_rss_peak_mb > v) v = r->server_rss_peak_mb;
    return v >= 0 ? num(v, 1) : "-";
}

// A figure that was not obtained is left out of the object and not written as its negative marker,
// so whoever reads the JSON has to test for the key. A skipped run has nothing beyond column,
// mode, ran and skipped.
json to_json(const run_result& r) {
    json j = {{"column", r.column}, {"mode", r.mode}, {"ran", r.ran}};
    if (!r.ran) {
        j["skipped"] = r.skipped;
        return j;
    }
    j["published"] = r.published;
    j["delivered"] = r.delivered;
    j["seconds"] = r.seconds;
    j["events_per_s"] = r.events_per_s;
    j["latency_us"] = {{"p50", r.p50_us}, {"p99", r.p99_us}, {"max", r.max_us}};
    if (r.server_cpu_s >= 0) {
        j["server_cpu_s"] = r.server_cpu_s;
        j["server_cpu_s_per_million"] = r.cpu_s_per_m;
    }
    if (r.server_rss_peak_mb >= 0) j["server_rss_peak_mb"] = r.server_rss_peak_mb;
    j["reader_cpu_max_s"] = r.reader_cpu_max_s;
    j["failed_clients"] = r.failed_clients;
    if (!r.failure.empty()) j["failure"] = r.failure;
    if (r.stalled > 0) {
        j["stalled"] = {{"subscribers", r.stalled}, {"cut", r.stalled_cut}};
        // A negative time means there is no last cut to report, so the key is absent; "cut" is
        // still written and may be 0.
        if (r.stalled_last_cut_s >= 0) j["stalled"]["last_cut_after_s"] = r.stalled_last_cut_s;
    }
    return j;
}

// Prints one row per configuration, then a second table if stalled subscribers were asked for,
// then the reasons for skips, the failures and the notes. The cells are looked up by column and
// mode, so the order of the runs within a configuration does not matter.
void print_table(const std::vector<config_result>& all, const run_params& base, unsigned cores) {
    std::printf(
        "\nfan-out: %u cores; flood runs publish for %.1f s with a window of %llu events; "
        "latency from runs paced at %.0f events/s; up to %d reader threads\n",
        cores, base.seconds, static_cast<unsigned long long>(base.window), base.rate, base.readers);
    std::printf("%5s %5s | %-35s | %-15s | %-35s | %-11s | %-11s\n", "", "",
                "delivered M events/s (all clients)", "plugin/", "p50/p99 us (paced)", "CPU s / M",
                "peak RSS MB");
    // The widths here are repeated in the row format of the loop below and in the group headings
    // above; change all three together or the columns no longer line up.
    std::printf("%5s %5s | %8s %8s %8s %8s | %6s %8s | %11s %11s %11s | %5s %5s | %5s %5s\n", "N",
                "S", "plugin", "redis", "kern-1", "kern-64K", "redis", "kern-64K", "plugin",
                "redis", "kernel", "plug", "redis", "host", "redis");
    for (const auto& c : all) {
        // In these names the first letter is the column and the second the mode, except kb, the
        // flood run of kernel_batched. Rates, ratios and CPU come from flood runs, latency from
        // paced ones, and peak RSS from the higher of the two.
        const auto* pf = find(c, "plugin", "flood");
        const auto* pp = find(c, "plugin", "paced");
        const auto* rf = find(c, "redis", "flood");
        const auto* rp = find(c, "redis", "paced");
        const auto* kf = find(c, "kernel", "flood");
        const auto* kb = find(c, "kernel_batched", "flood");
        const auto* kp = find(c, "kernel", "paced");
        std::printf("%5d %5zu | %8s %8s %8s %8s | %6s %8s | %11s %11s %11s | %5s %5s | %5s %5s\n",
                    c.clients, c.size, rate_m(pf).c_str(), rate_m(rf).c_str(), rate_m(kf).c_str(),
                    rate_m(kb).c_str(), ratio(pf, rf).c_str(), ratio(pf, kb).c_str(),
                    lat(pp).c_str(), lat(rp).c_str(), lat(kp).c_str(), cpu(pf).c_str(),
                    cpu(rf).c_str(), rss(pf, pp).c_str(), rss(rf, rp).c_str());
    }
    if (base.stalled > 0) {
        std::printf(
            "\nnon-reading subscribers: %d more in each flood run, never reading; cut: how many "
            "the server cut off, and the last one's time after publishing began\n",
            base.stalled);
        std::printf("%5s %5s | %-17s | %-17s | %-11s\n", "", "", "plugin", "redis", "peak RSS MB");
        std::printf("%5s %5s | %5s %11s | %5s %11s | %5s %5s\n", "N", "S", "cut", "after s", "cut",
                    "after s", "host", "redis");
        // "-" says that there was no flood run, while 0 says that it ran and the server cut nobody
        // off.
        auto cut = [](const run_result* r) { return r ? std::to_string(r->stalled_cut) : "-"; };
        auto after = [](const run_result* r) {
            return r && r->stalled_last_cut_s >= 0 ? num(r->stalled_last_cut_s, 2) : "-";
        };
        for (const auto& c : all) {
            const auto* pf = find(c, "plugin", "flood");
            const auto* rf = find(c, "redis", "flood");
            // Only the flood run's RSS is shown here, since main() gives the paced runs no stalled
            // subscribers.
            std::printf("%5d %5zu | %5s %11s | %5s %11s | %5s %5s\n", c.clients, c.size,
                        cut(pf).c_str(), after(pf).c_str(), cut(rf).c_str(), after(rf).c_str(),
                        rss(pf, nullptr).c_str(), rss(rf, nullptr).c_str());
        }
    }
    // A missing program is recorded again for each configuration. With the default three client
    // counts and two sizes that makes six equal entries, and this set reduces them to one printed
    // line per column and reason.
    std::set<std::string> said;
    for (const auto& c : all)
        for (const auto& r : c.runs) {
            if (!r.ran && said.insert(r.column + r.skipped).second)
                std::printf("  %s skipped: %s\n", r.column.c_str(), r.skipped.c_str());
            // The same test decides the exit status in main(). Keep the two alike, or the program
            // could return 1 without naming the run that failed.
            if (r.ran && (r.failed_clients || !r.failure.empty()))
                std::printf("  FAILED %s %s N=%d S=%zu: %zu clients failed: %s\n", r.column.c_str(),
                            r.mode.c_str(), c.clients, c.size, r.failed_clients, r.failure.c_str());
            // A reader thread near a full core can hold back the publisher through the window, so
            // the rate then says little about the server. In a 2.0 s run a reader with 1.9 s of
            // CPU time passes the 1.8 s limit and is reported as 95% busy.
            if (r.ran && r.mode == "flood" && r.seconds > 0 && r.reader_cpu_max_s > 0.9 * r.seconds)
                std::printf(
                    "  note: %s N=%d S=%zu: a reader thread was busy %.0f%% of the run;"
                    " the readers may limit this figure (try --readers)\n",
                    r.column.c_str(), c.clients, c.size, 100 * r.reader_cpu_max_s / r.seconds);
        }
}

}  // namespace

// Options are parsed and checked before the temp root exists, so a bad command line returns 2 and
// leaves nothing on disk. Then come the environment and the prerequisites, the runs one
// configuration at a time, the table, the optional JSON and the removal of the root.
int main(int argc, char** argv) {
    std::vector<long> clients{1, 10, 100}, sizes{256, 2048};
    bool big = false, keep = false;
    run_params base;
    // The other parameters start from run_params' own defaults; flood runs later override this
    // rate with 0.
    base.rate = 1000;
    std::string json_file;
    std::set<std::string> only;
    const std::string dir = self_dir();
    plugin_setup ps;
    ps.webconfigd = dir + "/webconfigd";
    ps.mgrapi_sim = dir + "/mgrapi-sim";
    // Goes up one level from the program's directory: a program in /opt/x/bin looks for
    // /opt/x/lib/libconfig-plugin.so.
    ps.plugin = (fs::path(dir).parent_path() / "lib" / "libconfig-plugin.so").string();
    std::string redis_server = find_in_path("redis-server");

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // Its text is not examined, which is what lets "--host-arg --io-threads=4" pass a value
        // that begins with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fanout_bench: %s needs a value (see --help)\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Accepts whatever strtod reads to the end of the text, so 0.5 and 1e3 both work. Options
        // stored as integers drop the fraction afterwards: --readers 2.9 becomes 2.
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
        } else if (a == "--stalled") {
            base.stalled = static_cast<int>(number(0));
        } else if (a == "--only") {
            // Repeated --only options add up, and a name given twice counts once. An empty value
            // adds nothing, and an empty set means every column.
            std::stringstream in(value());
            std::string c;
            while (std::getline(in, c, ',')) {
                if (c != "plugin" && c != "redis" && c != "kernel") {
                    std::fprintf(
                        stderr,
                        "fanout_bench: --only: unknown column '%s' (plugin, redis, kernel)\n",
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
    // Added after the loop so that --big works before or after --clients, whose list would
    // otherwise replace it. Nothing removes duplicates: "--clients 1000 --big" measures 1000
    // twice.
    if (big) clients.push_back(1000);
    for (long s : sizes)
        if (s < static_cast<long>(kMinPayloadSize)) {
            std::fprintf(stderr,
                         "fanout_bench: --sizes: %ld is below the smallest event size, %zu\n", s,
                         kMinPayloadSize);
            return 2;
        }
    auto want = [&](const char* c) { return only.empty() || only.count(c) != 0; };

    // Without this, a write to a socket whose other end has closed would kill the benchmark.
    // Ignored, it fails with EPIPE, and the run can report the failure.
    signal(SIGPIPE, SIG_IGN);
    // Each subscriber is a descriptor here and one in the server; socketpairs two.
    rlimit nofile{};
    // Raising the soft limit as far as the hard one needs no privilege. With 1000 subscribers the
    // socketpairs alone take 2000 descriptors, more than the common soft limit of 1024. A failure
    // here is not fatal by itself; it would show later when sockets cannot be opened.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The unique name also keeps two benchmarks on one machine out of each
    // other's sockets.
    char tmpl[] = "/tmp/fanout-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("fanout_bench: mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    ps.root = root;
    // run_plugin() and run_redis() expect these directories to exist. The parts begin with a slash
    // and are joined as strings; joining them with the path operator / would discard the root.
    for (const char* d : {"/var/sockets", "/var/lib/vorn", "/var/lib/mgrapi-sim", "/redis"})
        fs::create_directories(root + d);
    // Set before the first process is spawned and before any thread starts. The final 1 replaces a
    // value from the caller's environment, whereas the 0 in the next setenv keeps one that the
    // user has set.
    setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
    // The plug-in's system log lines stay off the machine's syslog.
    setenv("LSYSLOG_SYSLOG", "0", 0);

    // While this stays empty the column can run. Otherwise its text becomes the reason shown for
    // each plug-in entry; a skip alone does not change the exit status.
    std::string plugin_skip;
    if (want("plugin")) {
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
            // The user name must match the one that client() in plugin.cpp logs in with, and the
            // password reaches it through ps. The account is made once here, and the simulator
            // that each run_plugin() call starts uses the same root.
            const pid_t p = spawn(ps.mgrapi_sim, {"--root", root, "--add-user", "bench"},
                                  root + "/mgrapi-sim.log", ps.password + "\n");
            if (wait_process(p, 10000) != 0)
                plugin_skip = "mgrapi-sim --add-user failed; see " + root + "/mgrapi-sim.log";
        }
    }
    std::string redis_skip;
    if (want("redis") && (redis_server.empty() || ::access(redis_server.c_str(), X_OK) != 0))
        redis_skip =
            "redis-server not found (Debian: apt-get install redis-server, or pass "
            "--redis-server PATH)";

    const unsigned cores = std::thread::hardware_concurrency();
    std::vector<config_result> all;
    // Each pair of count and size is measured on freshly started servers, because run_plugin() and
    // run_redis() start and stop their own. Memory peaks of one configuration therefore do not
    // carry over into the next.
    for (long n : clients)
        for (long s : sizes) {
            config_result c{static_cast<int>(n), static_cast<size_t>(s), {}};
            run_params flood = base;
            flood.clients = c.clients;
            flood.size = c.size;
            // Zero means unpaced; the rate from the command line remains in base for the paced run
            // below.
            flood.rate = 0;
            // Copies clients and size from the flood run, then restores the rate and drops the
            // stalled subscribers, so latency is measured with reading clients alone. If --rate is
            // 0, run_plugin() and run_redis() leave this run out.
            run_params paced = flood;
            paced.rate = base.rate;
            paced.stalled = 0;
            std::fprintf(stderr, "fanout_bench: N=%d S=%zu ...\n", c.clients, c.size);
            auto add = [&](std::vector<run_result> rs) {
                for (auto& r : rs) c.runs.push_back(std::move(r));
            };
            // Records a flood entry with only a reason, so the column still appears in the JSON
            // and in the list of skips.
            auto skipped = [&](const char* col, const std::string& why) {
                run_result r;
                r.column = col;
                r.mode = "flood";
                r.skipped = why;
                c.runs.push_back(r);
            };
            if (want("plugin")) {
                if (plugin_skip.empty())
                    add(run_plugin(flood, paced, ps));
                else
                    skipped("plugin", plugin_skip);
            }
            if (want("redis")) {
                if (redis_skip.empty())
                    add(run_redis(flood, paced, redis_server, root + "/redis"));
                else
                    skipped("redis", redis_skip);
            }
            if (want("kernel")) add(run_kernel(flood, paced));
            all.push_back(std::move(c));
        }

    print_table(all, base, cores);

    bool failed = false;
    json out = json::object();
    utsname u{};
    uname(&u);
    out["machine"] = {{"cores", cores}, {"kernel", std::string(u.release)}};
    out["params"] = {{"seconds", base.seconds}, {"paced_rate", base.rate},
                     {"window", base.window},   {"readers_max", base.readers},
                     {"stalled", base.stalled}, {"clock", "CLOCK_MONOTONIC"}};
    out["configs"] = json::array();
    for (const auto& c : all) {
        json j = {{"clients", c.clients}, {"size", c.size}, {"runs", json::array()}};
        for (const auto& r : c.runs) {
            j["runs"].push_back(to_json(r));
            if (r.ran && (r.failed_clients || !r.failure.empty())) failed = true;
        }
        const auto* pf = find(c, "plugin", "flood");
        const auto* rf = find(c, "redis", "flood");
        const auto* kf = find(c, "kernel", "flood");
        const auto* kb = find(c, "kernel_batched", "flood");
        // Built from flood runs only. A ratio is left out when either run is missing or the
        // divisor is 0, which keeps infinities out of the file.
        json ratios = json::object();
        if (pf && rf && rf->events_per_s > 0)
            ratios["plugin_over_redis"] = pf->events_per_s / rf->events_per_s;
        if (pf && kf && kf->events_per_s > 0)
            ratios["plugin_over_kernel"] = pf->events_per_s / kf->events_per_s;
        if (pf && kb && kb->events_per_s > 0)
            ratios["plugin_over_kernel_batched"] = pf->events_per_s / kb->events_per_s;
        j["ratios"] = ratios;
        out["configs"].push_back(j);
    }
    if (!json_file.empty()) {
        // A file that cannot be opened also leaves the stream in a failed state, so the test after
        // the write covers that case too and the exit status becomes 1.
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
        // By now the servers have been stopped by the functions that started them. Logs named in
        // skip and failure messages lie under this root and go with it, so reading them needs
        // --keep. The error_code form keeps a failed removal from throwing after the results are
        // out.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return failed ? 1 : 0;
}
