// robust_soak: runs the demo's processes (mgrapi-sim, webconfigd with the
// plug-in) on a private device root for a given time under a steady event
// load from every source, with a few long-lived subscribers and clients
// that keep joining and leaving, then prints what was published and
// delivered, what healthy clients lost, the host's RSS and open files at
// start and end, and the delivery latency.
//
// Every healthy client's stream is checked byte for byte: each message it
// receives must be the next text of one publisher stream (each publisher
// connection's events arrive whole, in order, with nothing between them),
// or a periodic event of the plug-in. Beside the healthy publishers run
// hostile ones, whose valid events must arrive as exactly: texts ending in
// 05 07 07 (refused), bursts of maep records in one write and records split
// over several writes, large mgr-api messages (some in pieces, some two in
// one write), and a flood of maep connections past the socket's cap.
//
//   robust_soak --bin DIR --plugin FILE [--minutes N] [--seconds N] [--root DIR]
//               [--healthy N] [--churners N] [--alarm-rate N] [--mgr-rate N]
//
// Exit status: 0 when every healthy client received exactly what was
// published, no publish or join failed and the host ended cleanly; 1
// otherwise; 2 for a bad command line.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "client.h"
#include "mgrapi_sim/users.h"
#include "peers.h"
#include "proc_probe.h"
#include "publish_client.h"
#include "vorn.h"

using namespace robust;
using clock_type = std::chrono::steady_clock;

namespace {

// Defaults for a run without options: ten minutes, five healthy clients and four churners.
// maep_rate and bus_rate have no command-line option, so those two sources run at the rates given
// here.
struct settings {
    std::string bin, plugin, root;
    double seconds = 600;
    int healthy = 5;
    int churners = 4;
    int alarm_rate = 200;  // events per second on the alarm socket
    int mgr_rate = 50;     // messages per second on the mgr-api socket (one connection each)
    int maep_rate = 20;    // records per second on the maep socket
    int bus_rate = 10;     // notifications per second over the IPC bus and the bridge
};

// One account serves every client: main() writes it to the simulator's users file before anything
// is started, and login_and_subscribe() logs in with the same pair.
constexpr const char* kUser = "soak";
constexpr const char* kPassword = "soak password 1";

// The publisher streams whose events every healthy client receives: one
// each for the healthy sources, and the hostile publishers' valid events.
enum source { kAlarm, kMgrApi, kMaep, kBus, kTails, kMaepBursts, kLargeMgr, kSources };
const char* const kSourceName[kSources] = {"alarm socket",
                                           "mgr-api socket",
                                           "maep socket",
                                           "IPC bus (bridge)",
                                           "alarm socket, texts ending in 05 07 07 between",
                                           "maep socket, bursts and split records",
                                           "mgr-api socket, large and merged messages"};

// The texts published on one stream, in order: what a healthy client must
// receive of it. Texts are added before they are written, so a client never
// sees one that is not here yet. Any thread.
class expected_stream {
  public:
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(m_);
        texts_.push_back(std::move(text));
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_);
        return texts_.size();
    }
    // True when text `i` exists and is `m`.
    bool is(size_t i, const std::string& m) const {
        std::lock_guard<std::mutex> lock(m_);
        return i < texts_.size() && texts_[i] == m;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> texts_;
};
expected_stream g_expected[kSources];

// Events that the plug-in sends of its own (pollers, reload notices).
bool is_periodic(const std::string& m) {
    return m.find("\"ALARM_WEB_IS_") != std::string::npos ||
           m.find("\"ALARM_ENVMON_SHUTDOWN_TIMER\",\"type\":90}") != std::string::npos;
}

// Steady clock, not wall time: a stamp only has meaning against another reading on the same
// machine. The publisher threads put it into "sent_us" and book() subtracts it again, both in this
// process, so a change of the system time cannot distort a latency.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

// Takes `args` by value because execv wants writable char pointers. The child allocates between
// fork and exec, so this has to be called while the process has a single thread; main() starts
// both processes before its first std::thread. The result is -1 when fork fails, which
// stop_process() accepts.
pid_t spawn(const std::string& bin, std::vector<std::string> args, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string b = bin;
        argv.push_back(b.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        execv(bin.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and stdio buffers
        // copied from the parent, which would otherwise run and be written a second time.
        _exit(127);
    }
    return pid;
}

// Returns the exit status, 128 plus the signal number for a process ended by a signal (139 for
// signal 11), or -1 when it had to be killed. A process that died earlier is still waiting to be
// reaped, so its real status comes back here.
int stop_process(pid_t pid, std::chrono::seconds timeout) {
    // Needed for a failed fork: kill() with pid -1 would signal every process this user may
    // signal, and with 0 the whole process group.
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    const auto end = clock_type::now() + timeout;
    int status = 0;
    while (clock_type::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    // Blocks without a timeout, as SIGKILL cannot be caught or ignored; this reaps the child so
    // that no zombie stays behind.
    waitpid(pid, &status, 0);
    return -1;
}

// Asks only whether the path exists, so it serves for a socket as well as for a ready file.
// Checked every 20 ms.
bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// What one client saw: how far it got in each stream, and what it received
// that was no next text of any stream.
struct tally {
    size_t next[kSources] = {};
    std::vector<int64_t> latency_us;
    long count = 0;
    long unexpected = 0;
    std::string first_unexpected;
};

// Books one message that a client received. A healthy client checks it
// against the streams; a churning client, which joins midway, only counts.
void book(const std::string& m, tally& t, bool check = false) {
    ++t.count;
    if (!check) return;
    for (int s = 0; s < kSources; ++s) {
        if (!g_expected[s].is(t.next[s], m)) continue;
        ++t.next[s];
        const size_t at = m.find("\"sent_us\":");
        if (at != std::string::npos)
            t.latency_us.push_back(now_us() - std::strtoll(m.c_str() + at + 10, nullptr, 10));
        return;
    }
    if (is_periodic(m)) return;
    if (t.unexpected++ == 0) t.first_unexpected = m.substr(0, 200);
}

// Both requests go through `call`, which tells a reply from an event by its first key, because
// events can arrive on the connection ahead of the reply. False on a failed connect, a refused
// login, a refused subscription or silence.
bool login_and_subscribe(webcfg::client& c, const std::string& socket, int sub_id) {
    std::string error;
    if (!c.connect(socket, error)) return false;
    auto call = [&](const nlohmann::json& req, tally* t) -> nlohmann::json {
        if (!c.send(req.dump(), error)) return nullptr;
        for (;;) {
            // The 10 s apply to each message, not to the whole call: every event that arrives
            // first starts the wait anew.
            const auto m = c.receive(10s, error);
            if (!m) return nullptr;
            if (m->compare(0, 8, "{\"data\":") == 0 || m->compare(0, 9, "{\"error\":") == 0 ||
                m->compare(0, 10, "{\"sub_id\":") == 0)
                return nlohmann::json::parse(*m, nullptr, false);
            // Both calls below pass nullptr, so an event that arrives before the subscribe reply
            // is dropped uncounted. For the long-lived subscribers nothing is being published yet
            // at that point.
            if (t) book(*m, *t);
        }
    };
    const auto r = call(
        {{"method", "session.login"}, {"args", {{"username", kUser}, {"password", kPassword}}}},
        nullptr);
    // A refused login is answered with "error" in place of "data"; a timeout gives null, which is
    // no object.
    if (!r.is_object() || !r.contains("data")) return false;
    const auto s = call({{"method", "subscribe"}, {"sub_id", sub_id}}, nullptr);
    return s.is_object() && s.contains("sub_id");
}

// What each open file of a process is (readlink of /proc/PID/fd/N).
std::map<int, std::string> open_files(pid_t pid) {
    std::map<int, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // With an error code the iterator does not throw when the directory cannot be opened: a
    // process that has gone gives an empty map. A descriptor closed between listing and readlink
    // gets an empty name.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ec2;
        out[std::atoi(e.path().filename().c_str())] =
            std::filesystem::read_symlink(e.path(), ec2).string();
    }
    return out;
}

// Nearest rank, rounded: with 5 values and p = 0.50 the index is 0.5 * 4 + 0.5 = 2.5, cut to 2,
// the middle one. nth_element reorders `v` in place, which is why it is not const. -1 for no
// values.
long percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) return -1;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<long>(v[k]);
}

// The return value is the exit status for main(). It is also used when the device root, the peer
// file or the users file cannot be written, so those end with 2 as well.
int usage(const char* why) {
    std::fprintf(stderr,
                 "robust_soak: %s\nusage: robust_soak --bin DIR --plugin FILE [--minutes N] "
                 "[--seconds N] [--root DIR] [--healthy N] [--churners N] [--alarm-rate N] "
                 "[--mgr-rate N]\n",
                 why);
    return 2;
}

// Paces a loop at `rate` iterations per second.
class pacer {
  public:
    // A rate of 200 gives steps of 5000 us. The max() keeps a rate of 0 from dividing by zero; a
    // fraction such as 0.5 on the command line becomes 0 and so runs at one per second.
    explicit pacer(int rate) : step_(std::chrono::microseconds(1000000 / std::max(rate, 1))) {}
    void wait() {
        // Moves on from the previous deadline, not from now, so lost time is made up. With 5 ms
        // steps and one pass of 12 ms, the deadlines at 10 and 15 ms have passed by 17 ms and
        // return at once; the next one, at 20 ms, sleeps again.
        next_ += step_;
        std::this_thread::sleep_until(next_);
    }

  private:
    std::chrono::microseconds step_;
    clock_type::time_point next_ = clock_type::now();
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    settings cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        auto number = [&](double& out) {
            const std::string v = value();
            char* end = nullptr;
            out = std::strtod(v.c_str(), &end);
            return !v.empty() && end && *end == '\0' && out > 0;
        };
        double n = 0;
        if (a == "--bin") {
            cfg.bin = value();
        } else if (a == "--plugin") {
            cfg.plugin = value();
        } else if (a == "--root") {
            cfg.root = value();
        } else if (a == "--minutes" && number(n)) {
            cfg.seconds = n * 60;
        } else if (a == "--seconds" && number(n)) {
            cfg.seconds = n;
        } else if (a == "--healthy" && number(n)) {
            cfg.healthy = static_cast<int>(n);
        } else if (a == "--churners" && number(n)) {
            cfg.churners = static_cast<int>(n);
        } else if (a == "--alarm-rate" && number(n)) {
            cfg.alarm_rate = static_cast<int>(n);
        } else if (a == "--mgr-rate" && number(n)) {
            cfg.mgr_rate = static_cast<int>(n);
        } else {
            return usage(("bad argument: " + a).c_str());
        }
    }
    if (cfg.bin.empty() || cfg.plugin.empty()) return usage("--bin and --plugin are needed");
    if (cfg.root.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "soak-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return usage("cannot create a device root");
        cfg.root = tmpl;
    }
    setenv("CONFIG_PLUGIN_ROOT", cfg.root.c_str(), 1);
    for (const char* d : {"/var/sockets", "/var/lib/vorn", "/var/lib/mgrapi-sim", "/var/log"})
        std::filesystem::create_directories(cfg.root + d);
    if (!peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok)
        return usage("cannot write the peer directory");
    const std::string users = cfg.root + "/var/lib/mgrapi-sim/users";
    if (!mgrsim::add_user(users, kUser, kPassword).ok) return usage("cannot write the users file");

    const std::string log_dir = cfg.root + "/var/log";
    const pid_t sim = spawn(cfg.bin + "/mgrapi-sim", {"--root", cfg.root}, log_dir + "/sim.log");
    if (!wait_for_file(devpaths::resolve(devpaths::kMgrApiSocket), 10s)) {
        std::fprintf(stderr, "robust_soak: mgrapi-sim did not start (see %s/sim.log)\n",
                     log_dir.c_str());
        stop_process(sim, 5s);
        return 1;
    }
    const std::string ready = cfg.root + "/webconfigd.ready";
    const pid_t host = spawn(
        cfg.bin + "/webconfigd",
        {"--plugin", cfg.plugin, "--http", "none", "--ready-file", ready, "--log-level", "warn"},
        log_dir + "/webconfigd.log");
    if (!wait_for_file(ready, 10s) ||
        !wait_for_file(devpaths::resolve("/var/run/supervision/events/webconfigd_ready"), 10s)) {
        std::fprintf(stderr, "robust_soak: webconfigd did not start (see %s/webconfigd.log)\n",
                     log_dir.c_str());
        stop_process(host, 5s);
        stop_process(sim, 5s);
        return 1;
    }
    const std::string socket = devpaths::resolve(devpaths::kWebconfigdSocket);
    std::printf("soak: %.0f s on %s (logs in %s)\n", cfg.seconds, cfg.root.c_str(),
                log_dir.c_str());
    std::fflush(stdout);

    // Long-lived subscribers: they must get every event.
    std::vector<std::unique_ptr<webcfg::client>> healthy(static_cast<size_t>(cfg.healthy));
    std::vector<tally> healthy_tally(healthy.size());
    for (auto& c : healthy) {
        c = std::make_unique<webcfg::client>();
        if (!login_and_subscribe(*c, socket, 1)) {
            std::fprintf(stderr, "robust_soak: a subscriber could not log in and subscribe\n");
            stop_process(host, 10s);
            stop_process(sim, 5s);
            return 1;
        }
    }
    std::atomic<long> published[kSources] = {};
    // Warm-up: the bridge opens its connection to the alarm socket (two
    // descriptors of the host, kept for good) with its first notification.
    {
        vorn_opts_t o;
        vorn_opts_init(&o, 1);
        o.own_peer_id = 2;
        o.log = vorn_log_null;
        const vorn_result_t h = vorn_init(1, 1, &o);
        if (h.ok) {
            const auto handle = reinterpret_cast<vorn_handle_t>(h.value);
            g_expected[kBus].add(cfgmgr2jsonString(4860));
            if (vorn_msg_send(handle, 60, 4860, nullptr, 0).ok) published[kBus].fetch_add(1);
            vorn_deinit(handle);
        }
        std::this_thread::sleep_for(500ms);
    }
    const long rss_start = proc_status_kib(host, "VmRSS");
    const int fds_start = fd_count(host);
    const std::map<int, std::string> fds_before = open_files(host);

    std::atomic<bool> publishing{true}, reading{true};
    std::atomic<long> publish_failures[kSources] = {};
    std::atomic<long> churn_joins{0}, churn_deliveries{0}, churn_failures{0};
    std::vector<std::thread> threads;

    for (size_t i = 0; i < healthy.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            while (reading.load()) {
                const auto m = healthy[i]->receive(200ms, error);
                if (m)
                    book(*m, healthy_tally[i], /*check=*/true);
                else if (!error.empty())
                    return;
            }
        });
    }
    for (int k = 0; k < cfg.churners; ++k) {
        threads.emplace_back([&, k] {
            std::mt19937 rng(static_cast<unsigned>(k + 1));
            while (publishing.load()) {
                webcfg::client c;
                if (!login_and_subscribe(c, socket, 2)) {
                    churn_failures.fetch_add(1);
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                churn_joins.fetch_add(1);
                const auto leave =
                    clock_type::now() + std::chrono::milliseconds(200 + rng() % 3000);
                std::string error;
                tally t;
                while (publishing.load() && clock_type::now() < leave) {
                    const auto m = c.receive(100ms, error);
                    if (m)
                        book(*m, t);
                    else if (!error.empty())
                        break;
                }
                churn_deliveries.fetch_add(t.count);
            }
        });
    }
    // The alarm socket: one publisher connection, as the bridge keeps one.
    threads.emplace_back([&] {
        pacer pace(cfg.alarm_rate);
        std::unique_ptr<raw_publisher> p;
        for (long seq = 0; publishing.load(); pace.wait()) {
            if (!p || !p->connected()) {
                p = std::make_unique<raw_publisher>(devpaths::kAlarmSocket);
                if (!p->connected() || !p->greeted()) {
                    publish_failures[kAlarm].fetch_add(1);
                    p.reset();
                    continue;
                }
            }
            const std::string text = "{\"info\":[{\"data\":{\"seq\":" + std::to_string(seq) +
                                     ",\"sent_us\":" + std::to_string(now_us()) +
                                     "},\"key\":\"soak\"}],\"name\":\"SOAK_ALARM\",\"type\":7}";
            g_expected[kAlarm].add(text);
            if (p->send(text + '\0')) {
                ++seq;
                published[kAlarm].fetch_add(1);
            } else {
                publish_failures[kAlarm].fetch_add(1);
                p.reset();
            }
        }
    });
    threads.emplace_back([&] {
        pacer pace(cfg.mgr_rate);
        for (long seq = 0; publishing.load(); pace.wait()) {
            const nlohmann::json body = {
                {"type", "SOAK"},
                {"name", "SOAK_MGR"},
                {"info",
                 nlohmann::json::array(
                     {{{"key", "soak"}, {"data", {{"seq", seq}, {"sent_us", now_us()}}}}})}};
            const std::string text = publish::mgr_api_text(-1, body);
            g_expected[kMgrApi].add(text);
            if (publish::publish_mgr_api(text).ok) {
                ++seq;
                published[kMgrApi].fetch_add(1);
            } else {
                publish_failures[kMgrApi].fetch_add(1);
            }
        }
    });
    // The maep socket: one publisher connection, held (the flood below keeps
    // the socket at its cap, so a publisher that connected anew for each
    // record would be refused).
    const auto restore = publish::maep_command_record(4858);
    const std::string restore_text =
        alarm_events::message_record_text(restore.data(), restore.size());
    auto maep_publisher = std::make_unique<raw_publisher>(devpaths::kMaepSocket);
    if (!maep_publisher->connected() || !maep_publisher->greeted()) {
        std::fprintf(stderr, "robust_soak: the maep publisher could not connect\n");
        return 1;
    }
    threads.emplace_back([&] {
        pacer pace(cfg.maep_rate);
        const std::string bytes(restore.begin(), restore.end());
        for (; publishing.load(); pace.wait()) {
            g_expected[kMaep].add(restore_text);
            if (maep_publisher->send(bytes))
                published[kMaep].fetch_add(1);
            else
                publish_failures[kMaep].fetch_add(1);
        }
    });
    // Hostile: alarm texts ending in 05 07 07, each followed by a valid one.
    threads.emplace_back([&] {
        pacer pace(20);
        raw_publisher p(devpaths::kAlarmSocket);
        if (!p.connected() || !p.greeted()) {
            publish_failures[kTails].fetch_add(1);
            return;
        }
        for (long seq = 0; publishing.load(); ++seq, pace.wait()) {
            const std::string tail = "{\"name\":\"SOAK_TAIL\",\"seq\":" + std::to_string(seq) +
                                     "}" + std::string("\x05\x07\x07", 3);
            const std::string text =
                "{\"info\":[],\"name\":\"SOAK_TAIL_NEXT\",\"seq\":" + std::to_string(seq) + "}";
            g_expected[kTails].add(text);
            if (p.send(tail + '\0' + text + '\0'))
                published[kTails].fetch_add(1);
            else
                publish_failures[kTails].fetch_add(1);
        }
    });
    // Hostile: bursts of maep alarm records in one write, and records split
    // over three writes.
    threads.emplace_back([&] {
        uint32_t code = 0;
        if (alarm_code_from_name("ALARM_WLC_AP_CLIENT_ROAMED", &code) != 0) {
            publish_failures[kMaepBursts].fetch_add(1);
            return;
        }
        raw_publisher p(devpaths::kMaepSocket);
        if (!p.connected() || !p.greeted()) {
            publish_failures[kMaepBursts].fetch_add(1);
            return;
        }
        const auto record = [&](long seq) {
            const auto r = publish::maep_alarm_record(
                code, 0, "ap-soak", "{\"client_mac\":\"soak-" + std::to_string(seq) + "\"}");
            return std::string(r.begin(), r.end());
        };
        pacer pace(5);
        for (long seq = 0; publishing.load(); pace.wait()) {
            std::string burst;
            for (int i = 0; i < 20; ++i, ++seq) {
                const std::string r = record(seq);
                g_expected[kMaepBursts].add(alarm_events::message_record_text(r.data(), r.size()));
                burst += r;
            }
            const std::string split = record(seq++);
            g_expected[kMaepBursts].add(
                alarm_events::message_record_text(split.data(), split.size()));
            bool ok = p.send(burst);
            for (size_t from : {size_t{0}, size_t{1}, size_t{150}}) {
                const size_t to = from == 0 ? 1 : from == 1 ? 150 : split.size();
                ok = ok && p.send(split.substr(from, to - from));
                std::this_thread::sleep_for(2ms);
            }
            if (ok)
                published[kMaepBursts].fetch_add(21);
            else
                publish_failures[kMaepBursts].fetch_add(1);
        }
    });
    // Hostile: large mgr-api messages, every third written in pieces, every
    // fifth together with a small one in the same write.
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        pacer pace(4);
        for (long seq = 0; publishing.load(); pace.wait()) {
            raw_publisher p(devpaths::kMgrApiWsSocket);
            if (!p.connected() || !p.greeted()) {
                publish_failures[kLargeMgr].fetch_add(1);
                continue;
            }
            const auto message = [&](size_t pad) {
                const nlohmann::json body = {
                    {"type", "SOAK"},
                    {"name", "SOAK_LARGE"},
                    {"info",
                     nlohmann::json::array(
                         {{{"key", "soak"}, {"seq", seq++}, {"pad", std::string(pad, 'p')}}})}};
                return publish::mgr_api_text(-1, body);
            };
            const std::string big = message(100000 + rng() % 1400000);
            g_expected[kLargeMgr].add(big);
            std::string bytes = big + "\n";
            if (seq % 5 == 0) {
                const std::string small = message(10);
                g_expected[kLargeMgr].add(small);
                bytes += small + "\n";
            }
            bool ok = true;
            if (seq % 3 == 0) {
                for (size_t at = 0; at < bytes.size() && ok; at += 70000) {
                    ok = p.send(bytes.substr(at, 70000));
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                ok = p.send(bytes);
            }
            if (ok)
                published[kLargeMgr].fetch_add(1);
            else
                publish_failures[kLargeMgr].fetch_add(1);
        }
    });
    // Hostile: a flood of maep connections past the socket's cap, held a
    // second and opened again.
    std::atomic<long> flood_connections{0};
    threads.emplace_back([&] {
        while (publishing.load()) {
            std::vector<std::unique_ptr<raw_publisher>> held;
            for (int i = 0; i < 100 && publishing.load(); ++i) {
                held.push_back(std::make_unique<raw_publisher>(devpaths::kMaepSocket));
                flood_connections.fetch_add(1);
            }
            std::this_thread::sleep_for(1s);
        }
    });
    threads.emplace_back([&] {
        vorn_opts_t o;
        vorn_opts_init(&o, 1);
        o.own_peer_id = 2;  // the configuration manager's row
        o.log = vorn_log_null;
        const vorn_result_t h = vorn_init(1, 1, &o);
        if (!h.ok) {
            publish_failures[kBus].fetch_add(1);
            return;
        }
        const auto handle = reinterpret_cast<vorn_handle_t>(h.value);
        const std::string confirm_text = cfgmgr2jsonString(4860);
        pacer pace(cfg.bus_rate);
        for (; publishing.load(); pace.wait()) {
            g_expected[kBus].add(confirm_text);
            if (vorn_msg_send(handle, 60, 4860, nullptr, 0).ok)
                published[kBus].fetch_add(1);
            else
                publish_failures[kBus].fetch_add(1);
        }
        vorn_deinit(handle);
    });

    // Run, with a progress line every minute.
    const auto t0 = clock_type::now();
    const auto end = t0 + std::chrono::milliseconds(static_cast<long>(cfg.seconds * 1000));
    auto next_report = t0 + 60s;
    while (clock_type::now() < end) {
        std::this_thread::sleep_for(200ms);
        if (clock_type::now() >= next_report) {
            next_report += 60s;
            std::printf("soak: %.0f s, webconfigd RSS %ld KiB, %d fds, %ld clients joined\n",
                        std::chrono::duration<double>(clock_type::now() - t0).count(),
                        proc_status_kib(host, "VmRSS"), fd_count(host), churn_joins.load());
            std::fflush(stdout);
        }
    }
    publishing = false;
    // Let what is on its way arrive, then stop reading.
    std::this_thread::sleep_for(2s);
    reading = false;
    for (auto& t : threads) t.join();
    maep_publisher.reset();
    // The churning clients are gone: the host's files are back where they were.
    for (int i = 0; i < 50 && fd_count(host) > fds_start; ++i) std::this_thread::sleep_for(100ms);
    const long rss_end = proc_status_kib(host, "VmRSS");
    const int fds_end = fd_count(host);
    const std::map<int, std::string> fds_after = open_files(host);
    for (const auto& [fd, what] : fds_after)
        if (!fds_before.count(fd))
            std::printf("soak: webconfigd fd %d (%s) is new\n", fd, what.c_str());
    healthy.clear();
    const int host_rc = stop_process(host, 20s);
    const int sim_rc = stop_process(sim, 10s);

    // Figures.
    long lost_total = 0, unexpected_total = 0;
    std::vector<int64_t> latency;
    std::printf(
        "\n| publisher stream | events published | received by each healthy client (min) | "
        "lost by healthy clients |\n|---|---|---|---|\n");
    for (int s = 0; s < kSources; ++s) {
        const long expected = static_cast<long>(g_expected[s].size());
        long min_delivered = expected;
        long lost = 0;
        for (auto& t : healthy_tally) {
            min_delivered = std::min(min_delivered, static_cast<long>(t.next[s]));
            lost += expected - static_cast<long>(t.next[s]);
        }
        lost_total += lost;
        std::printf("| %s | %ld | %ld | %ld |\n", kSourceName[s], expected, min_delivered, lost);
    }
    for (size_t i = 0; i < healthy_tally.size(); ++i) {
        const auto& t = healthy_tally[i];
        unexpected_total += t.unexpected;
        if (t.unexpected > 0)
            std::printf(
                "soak: healthy client %zu received %ld messages that were not the next of "
                "any stream; the first: %s\n",
                i, t.unexpected, t.first_unexpected.c_str());
    }
    for (auto& t : healthy_tally)
        latency.insert(latency.end(), t.latency_us.begin(), t.latency_us.end());
    const long p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| run time | %.0f s |\n", cfg.seconds);
    std::printf("| healthy clients / churning clients | %d / %d |\n", cfg.healthy, cfg.churners);
    std::printf("| clients joined and left / events delivered to them | %ld / %ld |\n",
                churn_joins.load(), churn_deliveries.load());
    std::printf("| events lost by healthy clients | %ld |\n", lost_total);
    std::printf("| messages that were not the next of any stream | %ld |\n", unexpected_total);
    std::printf("| flood connections to the maep socket | %ld |\n", flood_connections.load());
    std::printf("| webconfigd RSS start / end | %ld KiB / %ld KiB |\n", rss_start, rss_end);
    std::printf("| webconfigd fds start / end | %d / %d |\n", fds_start, fds_end);
    std::printf(
        "| delivery latency p50 / p99 (alarm and mgr-api events, healthy clients) | %.3f ms / %.3f "
        "ms |\n",
        p50 / 1000.0, p99 / 1000.0);
    long failures = churn_failures.load();
    for (auto& f : publish_failures) failures += f.load();
    std::printf("| publish or join failures | %ld |\n", failures);
    std::printf("| webconfigd / mgrapi-sim exit status | %d / %d |\n", host_rc, sim_rc);
    return (lost_total == 0 && unexpected_total == 0 && failures == 0 && host_rc == 0) ? 0 : 1;
}
