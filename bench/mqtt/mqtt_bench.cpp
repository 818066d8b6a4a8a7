// mqtt_bench: events from devices' publisher sockets to an MQTT subscriber
// through webconfigd and webcfg-relay, beside the broker's own limit for the
// same payloads (libmosquitto publishers straight to the broker), for 1, 10
// and 50 devices. Figures, not a test: run by hand (docs/benchmarks.md).
//
// Per repetition and device count: a fresh Mosquitto broker; column
// "broker": D publisher clients flood E events at QoS 1; column
// "mosquitto_pub": D mosquitto_pub processes fed the events as lines; column
// "relay": D devices (mgrapi-sim, webconfigd with the plug-in, a relay each)
// whose alarm sockets are flooded with the same E events; column "pub via
// dev": the same devices without the relay, `webcfg subscribe` piped into
// mosquitto_pub instead (what a device would do with the stock tools). All:
// one QoS 1 subscriber, events/s from the first send to the last arrival,
// latency from the send time in the payload; then a paced run (--rate
// events/s in all) for the latency at light load (--paced-runs of them).
// CPU from /proc: broker, and the publishing clients' sum.
//
// Every flood and paced run is accounted for per device: events written to
// its socket (or handed to its publisher), for the relay column the relay's
// own figures over that run (read from webcfg-relay --metrics: received
// from webconfigd, published, acknowledged, dropped, reconnects), for the
// piped column the events webcfg printed and whether each process still
// runs, the events the subscriber got (each once; repeats counted apart)
// and the lines the device's programs logged meanwhile. A run that misses
// events prints that table for the devices that lost some, so the place of
// a loss shows at once; the last line sums up the runs checked.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "child_process.h"
#include "fanout.h"
#include "loopback.h"
#include "mgrapi_sim/users.h"
#include "peers.h"
#include "prom_scrape.h"
#include "thread_annotations.h"

namespace {

using fanout::now_ns;

struct settings {
    std::vector<int> devices{1, 10, 50};
    int events = 20000;  // per column and run, over all devices
    size_t size = 200;   // payload bytes
    int rate = 2000;     // paced run, events/s over all devices
    double paced_s = 2.0;
    int paced_runs = 1;  // paced runs per repetition; the figures are the first one's
    int reps = 3;
    std::string dir = "/tmp/mqtt_bench";
    // The columns to run (--only), by their option names.
    bool broker = true, pub = true, relay = true, device_pub = true;
};

struct figures {
    double rate = -1, p50_ms = -1, p99_ms = -1;   // flood
    double paced_p50_ms = -1, paced_p99_ms = -1;  // paced
    // CPU per event: the broker's; the publishing clients' (relays or
    // mosquitto_pub processes, summed), flood and first paced run; peak RSS.
    double broker_us = -1, relay_us = -1, relay_paced_us = -1, relay_rss_mb = -1;
    // The clients' wakeups per event (voluntary context switches, summed
    // over their threads), flood and first paced run.
    double wake = -1, paced_wake = -1;
};

// What the publishing clients used so far, summed over their processes.
struct client_use {
    double cpu_s = 0;
    double wakeups = 0;
};

// Sequence numbers of run k start at k * kSeqRun, so that a late repeat of
// an earlier run's event is not taken for one of this run.
constexpr uint64_t kSeqRun = 1000000000ull;

// The device index of a topic "bench/dev-<i>/...", or -1.
int device_of(const char* topic) {
    constexpr char kPrefix[] = "bench/dev-";
    if (std::strncmp(topic, kPrefix, sizeof kPrefix - 1) != 0) return -1;
    const char* p = topic + sizeof kPrefix - 1;
    if (*p < '0' || *p > '9') return -1;
    return std::atoi(p);
}

// The event text in a message's payload. The relay's JSON envelope holds
// the event as it was, after "event": and before the envelope's closing
// brace; mosquitto_pub publishes it bare (webcfg prints each event's text as
// it came from webconfigd, one line each, and mosquitto_pub -l sends a line
// without its newline). Anything else comes back whole, for the payload
// check to refuse.
std::string_view event_of(std::string_view payload) {
    constexpr std::string_view kEvent = ",\"event\":";
    if (payload.empty() || payload.front() != '{' || payload.back() != '}') return payload;
    const size_t at = payload.substr(0, 80).find(kEvent);
    if (at == std::string_view::npos) return payload;
    const size_t from = at + kEvent.size();
    return payload.substr(from, payload.size() - 1 - from);
}

// The subscriber: counts benchmark events (each sequence number once, by
// device) and their latency.
//
// Thread rules: any thread; the message callback runs on libmosquitto's
// loop thread.
class sink {
  public:
    explicit sink(int port) {
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_,
                                       [](mosquitto*, void* self, const mosquitto_message* msg) {
                                           static_cast<sink*>(self)->on(msg);
                                       });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<sink*>(self)->subscribed_ = true;
        });
        mosquitto_connect(m_, "127.0.0.1", port, 60);
        mosquitto_subscribe(m_, nullptr, "bench/#", 1);
        mosquitto_loop_start(m_);
    }
    ~sink() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool subscribed() const { return subscribed_; }
    // A new run, whose sequence numbers start at `seq0`.
    void reset(uint64_t seq0) {
        cp::lock_guard lock(mutex_);
        hist_ = fanout::histogram();
        count_ = 0;
        last_ns_ = 0;
        seq0_ = seq0;
        seen_.clear();
        by_device_.clear();
        repeats_ = stray_ = 0;
    }
    // Distinct events of this run that device `d` published.
    uint64_t of_device(int d) const {
        cp::lock_guard lock(mutex_);
        return static_cast<size_t>(d) < by_device_.size() ? by_device_[static_cast<size_t>(d)] : 0;
    }
    // Events of this run that came again (QoS 1 allows it), and events of
    // an earlier run that came during this one.
    uint64_t repeats() const {
        cp::lock_guard lock(mutex_);
        return repeats_;
    }
    uint64_t stray() const {
        cp::lock_guard lock(mutex_);
        return stray_;
    }
    uint64_t count() const {
        cp::lock_guard lock(mutex_);
        return count_;
    }
    int online() const {
        cp::lock_guard lock(mutex_);
        return static_cast<int>(online_.size());
    }
    fanout::histogram hist() const {
        cp::lock_guard lock(mutex_);
        return hist_;
    }
    uint64_t last_ns() const {
        cp::lock_guard lock(mutex_);
        return last_ns_;
    }

  private:
    void on(const mosquitto_message* msg) {
        const uint64_t now = now_ns();
        const auto* p = static_cast<const char*>(msg->payload);
        auto n = static_cast<size_t>(msg->payloadlen);
        cp::lock_guard lock(mutex_);
        const std::string_view topic(msg->topic);
        if (topic.size() > 7 && topic.substr(topic.size() - 7) == "/status") {
            // Devices whose last status says online (heartbeats repeat it).
            const int d = device_of(msg->topic);
            if (std::string_view(p, n).find("\"state\":\"online\"") != std::string_view::npos)
                online_.insert(d);
            else
                online_.erase(d);
            return;
        }
        const std::string_view event = event_of(std::string_view(p, n));
        uint64_t seq = 0, t = 0;
        std::string why;
        if (fanout::check_payload(event.data(), event.size(), event.size(), seq, t, why) !=
            fanout::check_result::ok)
            return;
        if (seq < seq0_ || seq >= seq0_ + kSeqRun) {
            ++stray_;
            return;
        }
        if (!seen_.insert(seq).second) {
            ++repeats_;
            return;
        }
        const int d = device_of(msg->topic);
        if (d >= 0) {
            if (by_device_.size() <= static_cast<size_t>(d))
                by_device_.resize(static_cast<size_t>(d) + 1);
            ++by_device_[static_cast<size_t>(d)];
        }
        hist_.add(now - t);
        ++count_;
        last_ns_ = now;
    }
    mosquitto* m_;
    std::atomic<bool> subscribed_{false};
    mutable cp::mutex mutex_;
    fanout::histogram hist_ GUARDED_BY(mutex_);
    uint64_t count_ GUARDED_BY(mutex_) = 0;
    uint64_t last_ns_ GUARDED_BY(mutex_) = 0;
    std::set<int> online_ GUARDED_BY(mutex_);
    uint64_t seq0_ GUARDED_BY(mutex_) = 0;
    std::unordered_set<uint64_t> seen_ GUARDED_BY(mutex_);
    std::vector<uint64_t> by_device_ GUARDED_BY(mutex_);
    uint64_t repeats_ GUARDED_BY(mutex_) = 0;
    uint64_t stray_ GUARDED_BY(mutex_) = 0;
};

using send_fn = std::function<bool(int, const std::string&)>;

// Sends `n` events with `send`, at `rate` per second (0: as fast as it can);
// returns how many `send` took.
int pace(int n, double rate, uint64_t seq0, size_t size,
         const std::function<bool(const std::string&)>& send) {
    int taken = 0;
    // One sleep per event, to its due time: with 200 publishers, waking
    // every 50 us to look at the clock kept the benchmark's cores busy and
    // made every client's wakeup dearer.
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (rate > 0)
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate)));
        text.clear();
        fanout::append_payload(text, seq0 + static_cast<uint64_t>(i), now_ns(), size);
        if (send(text)) ++taken;
    }
    return taken;
}

// Runs `publishers` threads of `per` events each, sequence numbers from
// `seq0`; returns the first send time and sets `taken` to the events each
// one's `send` took.
uint64_t run_publishers(int publishers, int total, double rate, size_t size, uint64_t seq0,
                        const send_fn& send, std::vector<int>& taken) {
    const int per = total / publishers;
    taken.assign(static_cast<size_t>(publishers), 0);
    const uint64_t start = now_ns();
    std::vector<std::thread> threads;
    for (int d = 0; d < publishers; ++d)
        threads.emplace_back([&, d] {
            taken[static_cast<size_t>(d)] =
                pace(per, rate / publishers, seq0 + static_cast<uint64_t>(d) * per, size,
                     [&](const std::string& t) { return send(d, t); });
        });
    for (auto& t : threads) t.join();
    return start;
}

struct measured {
    double rate = -1, p50_ms = -1, p99_ms = -1;
};

measured collect(const sink& s, uint64_t start, uint64_t expected) {
    measured m;
    // Until all arrived, or nothing more came for 5 s.
    uint64_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    const bool all = fanout::wait_for(
                         [&] {
                             const uint64_t c = s.count();
                             if (c != seen) {
                                 seen = c;
                                 progress = std::chrono::steady_clock::now();
                             }
                             return c >= expected || std::chrono::steady_clock::now() - progress >
                                                         std::chrono::seconds(5);
                         },
                         600000) &&
                     s.count() >= expected;
    if (!all) {
        std::fprintf(stderr, "mqtt_bench: %llu of %llu events arrived\n",
                     static_cast<unsigned long long>(s.count()),
                     static_cast<unsigned long long>(expected));
        return m;
    }
    m.rate = static_cast<double>(expected) / (static_cast<double>(s.last_ns() - start) / 1e9);
    const auto h = s.hist();
    m.p50_ms = h.quantile(0.5) / 1e6;
    m.p99_ms = h.quantile(0.99) / 1e6;
    return m;
}

// A relay's figures (webcfg-relay --metrics), or over one run the change.
struct relay_figures {
    double received = 0, published = 0, acknowledged = 0, dropped = 0, rejected = 0;
    double broker_connects = 0, daemon_logins = 0;
    bool read = false;  // the endpoint answered
    relay_figures operator-(const relay_figures& o) const {
        relay_figures r;
        r.received = received - o.received;
        r.published = published - o.published;
        r.acknowledged = acknowledged - o.acknowledged;
        r.dropped = dropped - o.dropped;
        r.rejected = rejected - o.rejected;
        r.broker_connects = broker_connects - o.broker_connects;
        r.daemon_logins = daemon_logins - o.daemon_logins;
        r.read = read && o.read;
        return r;
    }
};

relay_figures read_relay(int port) {
    const auto m = prom::scrape(port);
    const auto get = [&](const char* name) {
        const auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    relay_figures f;
    f.read = !m.empty();
    f.received = get("webcfg_relay_events_received_total");
    f.published = get("webcfg_relay_events_published_total");
    f.acknowledged = get("webcfg_relay_events_acknowledged_total");
    f.dropped = get("webcfg_relay_events_dropped_total");
    f.rejected = get("webcfg_relay_events_rejected_total");
    f.broker_connects = get("webcfg_relay_broker_connects_total");
    f.daemon_logins = get("webcfg_relay_webconfigd_logins_total");
    return f;
}

// A log file and its size at mark(): what it gained since.
struct log_mark {
    std::string path;
    std::streamoff at = 0;
    void mark() {
        std::error_code ec;
        const auto n = std::filesystem::file_size(path, ec);
        at = ec ? 0 : static_cast<std::streamoff>(n);
    }
    // Up to `max` of the new lines, each as "`label`: line".
    void since(const std::string& label, size_t max, std::vector<std::string>& out) const {
        std::ifstream in(path);
        in.seekg(at);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (n++ < max) out.push_back(label + ": " + line);
        if (n > max) out.push_back(label + ": ... " + std::to_string(n - max) + " more lines");
    }
};

// The logs of one device's programs (files in its root), each with its
// mark.
class device_logs {
  public:
    device_logs(const std::string& root, std::initializer_list<const char*> files) {
        for (const char* f : files) logs_.push_back({f, {root + "/" + f}});
    }
    void mark() {
        for (auto& l : logs_) l.second.mark();
    }
    // Up to `max` lines each log gained since mark(), "dev-`i` file: line".
    void since(size_t i, size_t max, std::vector<std::string>& out) const {
        const std::string dev = "dev-" + std::to_string(i) + " ";
        for (const auto& l : logs_) l.second.since(dev + l.first, max, out);
    }

  private:
    std::vector<std::pair<std::string, log_mark>> logs_;
};

// The relay column's view of its devices for the accounting: each relay's
// figures and the lines its webconfigd and relay logged since mark().
//
// Thread rules: the benchmark's main thread only (as account() and
// g_checked).
class relay_accounts {
  public:
    struct device {
        int metrics_port = 0;
        std::string root;  // webconfigd.log and relay.log are here
    };
    void add(device d) {
        marks_.push_back({{}, device_logs(d.root, {"webconfigd.log", "relay.log"})});
        devices_.push_back(std::move(d));
    }
    size_t size() const { return devices_.size(); }
    bool daemon_up(size_t i) const {
        const auto m = prom::scrape(devices_[i].metrics_port);
        const auto it = m.find("webcfg_relay_webconfigd_up");
        return it != m.end() && it->second == 1;
    }
    void mark() {
        for (size_t i = 0; i < devices_.size(); ++i) {
            marks_[i].figures = read_relay(devices_[i].metrics_port);
            marks_[i].logs.mark();
        }
    }
    relay_figures since_mark(size_t i) const {
        return read_relay(devices_[i].metrics_port) - marks_[i].figures;
    }
    // Device `i`'s logs, marked at mark().
    const device_logs& logs(size_t i) const { return marks_[i].logs; }

  private:
    struct mark_t {
        relay_figures figures;
        device_logs logs;
    };
    std::vector<device> devices_;
    std::vector<mark_t> marks_;
};

// Whether process `pid` still runs (exists and is no zombie).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The bytes process `pid` has written so far (all its descriptors), or -1.
double written_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("wchar:", 0) == 0) return std::atof(line.c_str() + 6);
    return -1;
}

// The piped column's view of its devices for the accounting: the events
// each device's webcfg printed since mark() (the bytes it wrote over the
// length of one event's line: once subscribed it writes nothing else),
// whether its webcfg and mosquitto_pub still run, and the lines its
// webconfigd, webcfg and mosquitto_pub logged since mark().
//
// Thread rules: the benchmark's main thread only (as account() and
// g_checked).
class pipe_accounts {
  public:
    struct device {
        pid_t webcfg = -1, pub = -1;
        std::string root;  // webconfigd.log, webcfg.log and mosquitto_pub.log are here
    };
    explicit pipe_accounts(size_t line_bytes) : line_bytes_(line_bytes) {}
    void add(device d) {
        marks_.push_back(
            {-1, device_logs(d.root, {"webconfigd.log", "webcfg.log", "mosquitto_pub.log"})});
        devices_.push_back(std::move(d));
    }
    void mark() {
        for (size_t i = 0; i < devices_.size(); ++i) {
            marks_[i].written = written_bytes(devices_[i].webcfg);
            marks_[i].logs.mark();
        }
    }
    // Event lines device `i`'s webcfg printed since mark(), or -1.
    double printed_since_mark(size_t i) const {
        const double now = written_bytes(devices_[i].webcfg);
        if (now < 0 || marks_[i].written < 0) return -1;
        return std::floor((now - marks_[i].written) / static_cast<double>(line_bytes_));
    }
    bool webcfg_runs(size_t i) const { return running(devices_[i].webcfg); }
    bool pub_runs(size_t i) const { return running(devices_[i].pub); }
    // Device `i`'s logs, marked at mark().
    const device_logs& logs(size_t i) const { return marks_[i].logs; }

  private:
    struct mark_t {
        double written;
        device_logs logs;
    };
    size_t line_bytes_;
    std::vector<device> devices_;
    std::vector<mark_t> marks_;
};

// What a column knows of its devices' legs for the accounting (none for
// the broker and mosquitto_pub columns).
struct device_accounts {
    relay_accounts* relays = nullptr;
    pipe_accounts* pipes = nullptr;
};

// Runs checked and runs that missed events, over the whole benchmark.
struct {
    int runs = 0, lossy = 0;
} g_checked;

// The LOSS table of a column without its own figures per device (relays
// null) or of the relay column: the relays' figures over the run beside
// what was written and what arrived.
void print_relay_table(const sink& sub, int per, const std::vector<int>& taken,
                       const std::vector<size_t>& short_devices, const relay_accounts* relays) {
    const size_t d = taken.size();
    const uint64_t expected = static_cast<uint64_t>(per) * d;
    std::printf("  %-8s %8s %8s %9s %9s %9s %8s %8s %8s %8s %10s\n", "device", "to send", "written",
                "received", "published", "acked", "dropped", "rejected", "broker+", "login+",
                "subscriber");
    const auto row = [&](const std::string& name, double want, double written,
                         const relay_figures& r, double got) {
        if (relays && r.read)
            std::printf("  %-8s %8.0f %8.0f %9.0f %9.0f %9.0f %8.0f %8.0f %8.0f %8.0f %10.0f\n",
                        name.c_str(), want, written, r.received, r.published, r.acknowledged,
                        r.dropped, r.rejected, r.broker_connects, r.daemon_logins, got);
        else
            std::printf("  %-8s %8.0f %8.0f %9s %9s %9s %8s %8s %8s %8s %10.0f\n", name.c_str(),
                        want, written, "-", "-", "-", "-", "-", "-", "-", got);
    };
    relay_figures sum;  // of the relays that answered
    size_t silent = 0;
    double written = 0;
    std::vector<relay_figures> per_device(d);
    for (size_t i = 0; i < d; ++i) {
        written += taken[i];
        if (!relays) continue;
        per_device[i] = relays->since_mark(i);
        const relay_figures& r = per_device[i];
        if (!r.read) {
            ++silent;
            continue;
        }
        sum.read = true;
        sum.received += r.received;
        sum.published += r.published;
        sum.acknowledged += r.acknowledged;
        sum.dropped += r.dropped;
        sum.rejected += r.rejected;
        sum.broker_connects += r.broker_connects;
        sum.daemon_logins += r.daemon_logins;
    }
    for (const size_t i : short_devices)
        row("dev-" + std::to_string(i), per, taken[i], per_device[i],
            static_cast<double>(sub.of_device(static_cast<int>(i))));
    row("all", static_cast<double>(expected), written, sum, static_cast<double>(sub.count()));
    std::printf(
        "  (to send: the run's events; written: taken by the device's socket or "
        "publisher; received .. rejected: the relay's figures, broker+ and login+ its "
        "new broker connections and webconfigd logins; subscriber: distinct events "
        "that arrived)\n");
    if (silent)
        std::printf(
            "  %zu relays did not answer on --metrics (gone or stopped); 'all' sums the "
            "others' figures\n",
            silent);
}

// The LOSS table of the piped column: what each device's webcfg printed
// into mosquitto_pub's pipe, and whether both still run.
void print_pipe_table(const sink& sub, int per, const std::vector<int>& taken,
                      const std::vector<size_t>& short_devices, const pipe_accounts& pipes) {
    const size_t d = taken.size();
    std::printf("  %-8s %8s %8s %9s %8s %13s %10s\n", "device", "to send", "written", "printed",
                "webcfg", "mosquitto_pub", "subscriber");
    const auto cell = [](double v) { return v < 0 ? std::string("?") : std::to_string(lround(v)); };
    for (const size_t i : short_devices)
        std::printf("  %-8s %8d %8d %9s %8s %13s %10llu\n", ("dev-" + std::to_string(i)).c_str(),
                    per, taken[i], cell(pipes.printed_since_mark(i)).c_str(),
                    pipes.webcfg_runs(i) ? "runs" : "gone", pipes.pub_runs(i) ? "runs" : "gone",
                    static_cast<unsigned long long>(sub.of_device(static_cast<int>(i))));
    double written = 0, printed = 0;
    size_t unknown = 0, webcfgs = 0, pubs = 0;
    for (size_t i = 0; i < d; ++i) {
        written += taken[i];
        const double p = pipes.printed_since_mark(i);
        if (p < 0)
            ++unknown;
        else
            printed += p;
        webcfgs += pipes.webcfg_runs(i);
        pubs += pipes.pub_runs(i);
    }
    std::printf("  %-8s %8llu %8.0f %9.0f %8s %13s %10llu\n", "all",
                static_cast<unsigned long long>(static_cast<uint64_t>(per) * d), written, printed,
                (std::to_string(webcfgs) + " run").c_str(), (std::to_string(pubs) + " run").c_str(),
                static_cast<unsigned long long>(sub.count()));
    std::printf(
        "  (to send: the run's events; written: taken by the device's alarm socket; printed: "
        "event lines its webcfg wrote into mosquitto_pub's pipe, from the bytes it wrote; "
        "webcfg, mosquitto_pub: whether the process still runs; subscriber: distinct events "
        "that arrived)\n");
    if (unknown) std::printf("  %zu webcfg processes' written bytes unreadable\n", unknown);
}

// After a run of `per` events from each of `taken.size()` devices: counts
// it, and when the subscriber missed events (or a socket refused some)
// prints, for each device that lost some, where its events stopped.
void account(const char* column, const char* run, const sink& sub, int per,
             const std::vector<int>& taken, device_accounts legs, const log_mark& broker_log) {
    const size_t d = taken.size();
    const uint64_t expected = static_cast<uint64_t>(per) * d;
    std::vector<size_t> short_devices;
    for (size_t i = 0; i < d; ++i)
        if (taken[i] < per || sub.of_device(static_cast<int>(i)) < static_cast<uint64_t>(per))
            short_devices.push_back(i);
    ++g_checked.runs;
    if (short_devices.empty()) return;
    ++g_checked.lossy;
    std::printf(
        "mqtt_bench: LOSS in the %s column, %zu devices, %s run: the subscriber got %llu "
        "of %llu events (and %llu repeats, %llu late ones of an earlier run); by device, "
        "over this run:\n",
        column, d, run, static_cast<unsigned long long>(sub.count()),
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(sub.repeats()),
        static_cast<unsigned long long>(sub.stray()));
    if (legs.pipes)
        print_pipe_table(sub, per, taken, short_devices, *legs.pipes);
    else
        print_relay_table(sub, per, taken, short_devices, legs.relays);
    std::vector<std::string> lines;
    broker_log.since("broker", 10, lines);
    for (size_t k = 0; k < short_devices.size() && k < 5; ++k) {
        const size_t i = short_devices[k];
        if (legs.relays) legs.relays->logs(i).since(i, 5, lines);
        if (legs.pipes) legs.pipes->logs(i).since(i, 5, lines);
    }
    for (const auto& line : lines) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
}

struct broker_process {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    bool start(const std::string& dir) {
        std::filesystem::create_directories(dir);
        port = loopback::free_port();
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
             << "max_queued_messages 0\nmax_inflight_messages 100\n";
        if (const passwd* pw = getpwuid(geteuid())) conf << "user " << pw->pw_name << "\n";
        conf.close();
        log = dir + "/mosquitto.log";
        pid = fanout::spawn(MOSQUITTO_BIN, {"-c", dir + "/mosquitto.conf"}, log);
        return fanout::wait_for([&] { return loopback::tcp_accepting(port); }, 10000);
    }
    ~broker_process() { fanout::stop_process(pid, 5000); }
};

// CPU seconds of a process so far, from the scheduler's nanosecond counts
// of its threads (/proc/PID/task/*/schedstat): the clock ticks of
// /proc/PID/stat are 10 ms, too coarse for 50 processes of 400 events each.
double cpu_s(pid_t pid) {
    double total = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// Adds a process's CPU seconds and wakeups so far (voluntary context
// switches of /proc/PID/task/*/status: the times its threads slept and were
// woken) to `u`.
void add_use(pid_t pid, client_use& u) {
    u.cpu_s += cpu_s(pid);
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.wakeups += std::atof(line.c_str() + 24);
    }
}

// One run of `total` events at `rate` (0: flood), the `k`th of this
// column: measured, and accounted for by device.
measured one_run(const char* column, const char* name, int k, int d, sink& sub, int total,
                 double rate, size_t size, const send_fn& send, device_accounts legs,
                 const std::string& broker_log) {
    const uint64_t seq0 = static_cast<uint64_t>(k) * kSeqRun;
    sub.reset(seq0);
    if (legs.relays) legs.relays->mark();
    if (legs.pipes) legs.pipes->mark();
    log_mark blog{broker_log};
    blog.mark();
    std::vector<int> taken;
    const uint64_t start = run_publishers(d, total, rate, size, seq0, send, taken);
    const measured m = collect(sub, start, static_cast<uint64_t>(total));
    account(column, name, sub, total / d, taken, legs, blog);
    return m;
}

// A set of a column's processes whose CPU and wakeups are measured, and
// the figures that get them.
struct client_group {
    std::function<client_use()> use;  // so far, summed over the set
    figures* into;
};

// The flood and then the paced runs with `send`, as column `column`: the
// rates and latencies into `f`, each group's CPU and wakeups per event into
// its figures; `legs` are the devices' figures for the accounting.
void flood_then_paced(const settings& s, int d, sink& sub, const broker_process& broker,
                      const send_fn& send, const char* column, figures& f,
                      const std::vector<client_group>& groups, device_accounts legs) {
    const auto uses = [&] {
        std::vector<client_use> u;
        for (const client_group& g : groups) u.push_back(g.use());
        return u;
    };
    const double cpu0 = cpu_s(broker.pid);
    const std::vector<client_use> use0 = uses();
    const int total = s.events / d * d;
    const measured flood =
        one_run(column, "flood", 0, d, sub, total, 0, s.size, send, legs, broker.log);
    f.broker_us = (cpu_s(broker.pid) - cpu0) * 1e6 / total;
    const std::vector<client_use> use1 = uses();
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g].into->relay_us = (use1[g].cpu_s - use0[g].cpu_s) * 1e6 / total;
        groups[g].into->wake = (use1[g].wakeups - use0[g].wakeups) / total;
    }
    f.rate = flood.rate;
    f.p50_ms = flood.p50_ms;
    f.p99_ms = flood.p99_ms;
    const int paced = static_cast<int>(s.rate * s.paced_s) / d * d;
    for (int k = 1; k <= s.paced_runs; ++k) {
        const std::string name = "paced #" + std::to_string(k);
        const std::vector<client_use> puse0 = uses();
        const measured light =
            one_run(column, name.c_str(), k, d, sub, paced, s.rate, s.size, send, legs, broker.log);
        if (k > 1) continue;
        const std::vector<client_use> puse1 = uses();
        for (size_t g = 0; g < groups.size(); ++g) {
            groups[g].into->relay_paced_us = (puse1[g].cpu_s - puse0[g].cpu_s) * 1e6 / paced;
            groups[g].into->paced_wake = (puse1[g].wakeups - puse0[g].wakeups) / paced;
        }
        f.paced_p50_ms = light.p50_ms;
        f.paced_p99_ms = light.p99_ms;
    }
}

// The broker alone: `d` libmosquitto publishers at QoS 1.
figures broker_column(const settings& s, int d, const std::string& dir) {
    figures f;
    broker_process broker;
    if (!broker.start(dir)) return f;
    sink sub(broker.port);
    fanout::wait_for([&] { return sub.subscribed(); }, 10000);
    std::vector<mosquitto*> pubs;
    for (int i = 0; i < d; ++i) {
        mosquitto* m = mosquitto_new(nullptr, true, nullptr);
        mosquitto_max_inflight_messages_set(m, 100);
        mosquitto_connect(m, "127.0.0.1", broker.port, 60);
        mosquitto_loop_start(m);
        pubs.push_back(m);
    }
    const auto send = [&](int i, const std::string& t) {
        const std::string topic = "bench/dev-" + std::to_string(i) + "/events/1";
        return mosquitto_publish(pubs[static_cast<size_t>(i)], nullptr, topic.c_str(),
                                 static_cast<int>(t.size()), t.data(), 1,
                                 false) == MOSQ_ERR_SUCCESS;
    };
    flood_then_paced(s, d, sub, broker, send, "broker", f, {}, {});
    for (auto* m : pubs) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
    return f;
}

// mosquitto_pub's arguments for device `i`'s events, in both columns that
// run it: each line of its standard input one event at QoS 1.
std::vector<std::string> pub_args(int broker_port, const std::string& client_id, int i) {
    return {"-h",
            "127.0.0.1",
            "-p",
            std::to_string(broker_port),
            "-q",
            "1",
            "-l",
            "-i",
            client_id,
            "-t",
            "bench/dev-" + std::to_string(i) + "/events/1"};
}

// The sum of the processes' CPU and wakeups so far.
client_use use_of(const std::vector<pid_t>& pids) {
    client_use u;
    for (const pid_t p : pids) add_use(p, u);
    return u;
}

double peak_rss_mb(const std::vector<pid_t>& pids) {
    double mb = -1;
    for (const pid_t p : pids) mb = std::max(mb, fanout::read_proc(p).rss_peak_mb);
    return mb;
}

// mosquitto_pub, the broker's own command-line publisher, one process per
// device reading the events as lines on its standard input (-l) and
// publishing them at QoS 1: what a device would spend with the stock tool.
figures pub_column(const settings& s, int d, const std::string& dir) {
    figures f;
    broker_process broker;
    if (!broker.start(dir)) return f;
    sink sub(broker.port);
    fanout::wait_for([&] { return sub.subscribed(); }, 10000);
    std::vector<pid_t> pids;
    std::vector<int> inputs;
    for (int i = 0; i < d; ++i) {
        int input = -1;
        pids.push_back(cp::spawn_with_input(
            MOSQUITTO_PUB_BIN, pub_args(broker.port, "bench-pub-" + std::to_string(i), i),
            dir + "/mosquitto_pub.log", input));
        inputs.push_back(input);
    }
    const auto send = [&](int i, const std::string& t) {
        std::string line = t;
        line.push_back('\n');
        return fanout::write_all(inputs[static_cast<size_t>(i)], line.data(), line.size());
    };
    flood_then_paced(s, d, sub, broker, send, "mosquitto_pub", f,
                     {{[&] { return use_of(pids); }, &f}}, {});
    f.relay_rss_mb = peak_rss_mb(pids);
    for (const int fd : inputs) ::close(fd);
    for (const pid_t p : pids) fanout::stop_process(p, 5000);
    return f;
}

// One device's processes: always the simulator and webconfigd; then the
// relay, or webcfg subscribe piped into mosquitto_pub.
struct device_processes {
    pid_t sim = -1, host = -1, relay = -1, webcfg = -1, pub = -1;
    int alarm_fd = -1;
    ~device_processes() {
        if (alarm_fd >= 0) ::close(alarm_fd);
        fanout::stop_process(relay, 5000);
        // webcfg first: mosquitto_pub then reads the end of its input.
        fanout::stop_process(webcfg, 5000);
        fanout::stop_process(pub, 5000);
        fanout::stop_process(host, 10000);
        fanout::stop_process(sim, 5000);
    }
};

// The devices of a device column, stopped together program by program
// (each device's webcfg or relay first, the simulators last): one device
// after the other, a 200-device column took minutes to end.
struct device_fleet {
    std::vector<std::unique_ptr<device_processes>> devs;
    ~device_fleet() {
        for (auto& p : devs) {
            if (p->alarm_fd >= 0) ::close(p->alarm_fd);
            p->alarm_fd = -1;
        }
        for (pid_t device_processes::*program :
             {&device_processes::relay, &device_processes::webcfg, &device_processes::pub,
              &device_processes::host, &device_processes::sim}) {
            for (auto& p : devs)
                if ((*p).*program > 0) ::kill((*p).*program, SIGTERM);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (auto& p : devs) {
                pid_t& pid = (*p).*program;
                if (pid <= 0) continue;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (cp::wait_process(pid, std::max(left, std::chrono::milliseconds(0))) < 0)
                    cp::kill_process(pid);
                pid = -1;
            }
        }
    }
};

constexpr char kUser[] = "bench";

// The piped column's name in the table and the LOSS lines.
constexpr char kPipedColumn[] = "pub via dev";

// Starts one device (simulator and webconfigd, user kUser with the password
// in root/user.pw) and connects to its alarm socket.
bool start_device(device_processes& p, const std::string& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/var/sockets");
    fs::create_directories(root + "/var/lib/vorn");
    fs::create_directories(root + "/var/lib/mgrapi-sim");
    peers_generate((root + "/var/lib/vorn/peers").c_str());
    mgrsim::add_user(root + "/var/lib/mgrapi-sim/users", kUser, "bench-pw");
    std::ofstream(root + "/user.pw") << "bench-pw\n";
    setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
    p.sim = fanout::spawn(MGRAPI_SIM_BIN, {"--root", root, "--no-bus"}, root + "/mgrapi-sim.log");
    const std::string ready = root + "/webconfigd.ready";
    fanout::wait_for([&] { return fanout::file_exists(root + "/var/sockets/mgr_api.sock"); },
                     10000);
    p.host = fanout::spawn(WEBCONFIGD_BIN,
                           {"--plugin", CONFIG_PLUGIN_SO, "--http", "none", "--ready-file", ready,
                            "--log-level", "warn"},
                           root + "/webconfigd.log");
    if (!fanout::wait_for([&] { return fanout::file_exists(ready); }, 15000)) return false;
    std::string error;
    p.alarm_fd = fanout::connect_unix(root + "/var/sockets/vorn_webs_alarm.sock", error);
    char greeting[4];
    return p.alarm_fd >= 0 && ::read(p.alarm_fd, greeting, 4) == 4;
}

// True once the file `path` holds `text`; `after`, when given, gets what
// follows it.
bool file_holds(const std::string& path, const char* text, std::string* after = nullptr) {
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = all.find(text);
    if (at == std::string::npos) return false;
    if (after) *after = all.substr(at + std::strlen(text));
    return true;
}

// Starts device `index`'s relay; `metrics_port` gets the port the relay
// chose for its figures (it listens on port 0 and logs the one it got, so
// that two relays can never be handed the same free port).
bool start_relay(device_processes& p, const std::string& root, int index, int broker_port,
                 int& metrics_port) {
    p.relay =
        fanout::spawn(RELAY_BIN,
                      {"--broker", "127.0.0.1:" + std::to_string(broker_port), "--prefix", "bench",
                       "--device-id", "dev-" + std::to_string(index), "--user", kUser,
                       "--password-file", root + "/user.pw", "--metrics", "127.0.0.1:0",
                       // The flood outruns the broker: keep all of it.
                       "--queue-events", "10000000", "--queue-bytes", "4294967296"},
                      root + "/relay.log");
    return fanout::wait_for(
        [&] {
            std::string after;
            if (!file_holds(root + "/relay.log", "figures on http://127.0.0.1:", &after))
                return false;
            metrics_port = std::atoi(after.c_str());
            return metrics_port > 0;
        },
        10000);
}

// Starts device `index`'s `webcfg subscribe` with its standard output
// piped into a mosquitto_pub (the same arguments as the mosquitto_pub
// column's) through a named pipe, each program exec'd by a shell that opens
// its end: the pids are those of the programs themselves. True once webcfg
// says it is subscribed.
bool start_piped_pub(device_processes& p, const std::string& root, int index, int broker_port) {
    const std::string fifo = root + "/events.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
    std::vector<std::string> args = {"-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", fifo,
                                     MOSQUITTO_PUB_BIN};
    for (auto& a : pub_args(broker_port, "bench-devpub-" + std::to_string(index), index))
        args.push_back(std::move(a));
    p.pub = fanout::spawn("/bin/sh", args, root + "/mosquitto_pub.log");
    p.webcfg = fanout::spawn("/bin/sh",
                             {"-c", "f=$1; shift; exec \"$@\" >\"$f\"", "sh", fifo, WEBCFG_BIN,
                              "--socket", root + "/var/sockets/webconfigd.sock", "--user", kUser,
                              "--password-file", root + "/user.pw", "subscribe"},
                             root + "/webcfg.log");
    return fanout::wait_for([&] { return file_holds(root + "/webcfg.log", "subscribed"); }, 15000);
}

// The devices of a device column, each started by start_device and then
// `finish`; false (and said so) when one did not start.
bool start_devices(int d, const std::string& dir, device_fleet& fleet,
                   const std::function<bool(device_processes&, const std::string&, int)>& finish) {
    for (int i = 0; i < d; ++i) {
        fleet.devs.push_back(std::make_unique<device_processes>());
        device_processes& p = *fleet.devs.back();
        const std::string root = dir + "/dev-" + std::to_string(i);
        if (!start_device(p, root) || !finish(p, root, i)) {
            std::fprintf(stderr, "mqtt_bench: device %d did not start (see %s)\n", i, dir.c_str());
            return false;
        }
    }
    return true;
}

// Writes event `t` into device `i`'s alarm socket, with its NUL.
bool send_alarm(const device_fleet& fleet, int i, const std::string& t) {
    std::string framed = t;
    framed.push_back('\0');
    return fanout::write_all(fleet.devs[static_cast<size_t>(i)]->alarm_fd, framed.data(),
                             framed.size());
}

// Through the devices and their relays.
figures relay_column(const settings& s, int d, const std::string& dir) {
    figures f;
    broker_process broker;
    if (!broker.start(dir + "/broker")) return f;
    sink sub(broker.port);
    fanout::wait_for([&] { return sub.subscribed(); }, 10000);
    device_fleet fleet;
    relay_accounts accounts;
    if (!start_devices(d, dir, fleet, [&](device_processes& p, const std::string& root, int i) {
            int metrics_port = 0;
            if (!start_relay(p, root, i, broker.port, metrics_port)) return false;
            accounts.add({metrics_port, root});
            return true;
        }))
        return f;
    if (!fanout::wait_for([&] { return sub.online() >= d; }, 30000)) {
        std::fprintf(stderr, "mqtt_bench: %d of %d relays online\n", sub.online(), d);
        return f;
    }
    // A relay says online when the broker took it, which may be before its
    // subscription at webconfigd: wait for that too.
    for (size_t i = 0; i < accounts.size(); ++i)
        if (!fanout::wait_for([&] { return accounts.daemon_up(i); }, 30000)) {
            std::fprintf(stderr, "mqtt_bench: relay %zu not subscribed at webconfigd (see %s)\n", i,
                         dir.c_str());
            return f;
        }
    std::vector<pid_t> relays;
    for (auto& p : fleet.devs) relays.push_back(p->relay);
    flood_then_paced(s, d, sub, broker,
                     [&](int i, const std::string& t) { return send_alarm(fleet, i, t); }, "relay",
                     f, {{[&] { return use_of(relays); }, &f}}, {&accounts, nullptr});
    f.relay_rss_mb = peak_rss_mb(relays);
    return f;
}

// The piped column's two rows: the mosquitto_pub processes (with the
// column's rates and latencies) and the webcfg processes that feed them.
struct piped_figures {
    figures pub, webcfg;
};

// Through the same devices without the relay: on each, webcfg subscribe
// piped into mosquitto_pub.
piped_figures piped_column(const settings& s, int d, const std::string& dir) {
    piped_figures f;
    broker_process broker;
    if (!broker.start(dir + "/broker")) return f;
    sink sub(broker.port);
    fanout::wait_for([&] { return sub.subscribed(); }, 10000);
    device_fleet fleet;
    pipe_accounts accounts(s.size + 1);
    if (!start_devices(d, dir, fleet, [&](device_processes& p, const std::string& root, int i) {
            if (!start_piped_pub(p, root, i, broker.port)) return false;
            accounts.add({p.webcfg, p.pub, root});
            return true;
        }))
        return f;
    std::vector<pid_t> pubs, webcfgs;
    for (auto& p : fleet.devs) {
        pubs.push_back(p->pub);
        webcfgs.push_back(p->webcfg);
    }
    flood_then_paced(
        s, d, sub, broker, [&](int i, const std::string& t) { return send_alarm(fleet, i, t); },
        kPipedColumn, f.pub,
        {{[&] { return use_of(pubs); }, &f.pub}, {[&] { return use_of(webcfgs); }, &f.webcfg}},
        {nullptr, &accounts});
    f.pub.relay_rss_mb = peak_rss_mb(pubs);
    f.webcfg.relay_rss_mb = peak_rss_mb(webcfgs);
    return f;
}

// "median [min..max]" of one figure over the repetitions.
std::string spread(std::vector<double> v, int decimals) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const double median =
        v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f [%.*f..%.*f]", decimals, median, decimals, v.front(),
                  decimals, v.back());
    return buf;
}

// The table's columns after the device count and the path.
struct table_column {
    const char* head;
    double figures::*value;
    int decimals, width;
};
constexpr table_column kColumns[] = {
    {"events/s", &figures::rate, 0, 24},
    {"p50 ms", &figures::p50_ms, 2, 20},
    {"p99 ms", &figures::p99_ms, 2, 20},
    {"paced p50 ms", &figures::paced_p50_ms, 2, 18},
    {"paced p99 ms", &figures::paced_p99_ms, 2, 18},
    {"broker us/event", &figures::broker_us, 1, 18},
    {"client us/ev flood", &figures::relay_us, 1, 20},
    {"client us/ev paced", &figures::relay_paced_us, 1, 20},
    {"client wake/ev flood", &figures::wake, 2, 20},
    {"client wake/ev paced", &figures::paced_wake, 2, 20},
    {"client RSS MiB", &figures::relay_rss_mb, 1, 0},
};

// One line of the table: `path`'s figures over the repetitions.
void print_row(const std::string& devices, const std::string& path,
               const std::vector<figures>* runs) {
    std::printf("%-8s %-13s", devices.c_str(), path.c_str());
    for (const table_column& c : kColumns) {
        std::string cell = c.head;
        if (runs) {
            std::vector<double> v;
            for (const figures& f : *runs) v.push_back(f.*c.value);
            cell = spread(v, c.decimals);
        }
        std::printf(" %-*s", c.width, cell.c_str());
    }
    std::printf("\n");
}

// --only's list: the columns named run, the others not. False on an
// unknown or empty name.
bool parse_only(const std::string& list, settings& s) {
    s.broker = s.pub = s.relay = s.device_pub = false;
    size_t from = 0;
    for (;;) {
        const auto comma = list.find(',', from);
        const std::string name =
            list.substr(from, comma == std::string::npos ? comma : comma - from);
        if (name == "broker")
            s.broker = true;
        else if (name == "pub")
            s.pub = true;
        else if (name == "relay")
            s.relay = true;
        else if (name == "device-pub")
            s.device_pub = true;
        else
            return false;
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

bool parse(int argc, char** argv, settings& s) {
    // Every option takes a value: two words per round.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--devices" && v) {
            s.devices.clear();
            for (std::string rest = v; !rest.empty();) {
                const auto comma = rest.find(',');
                s.devices.push_back(std::max(1, std::atoi(rest.substr(0, comma).c_str())));
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
        } else if (a == "--events" && v) {
            s.events = std::max(100, std::atoi(v));
        } else if (a == "--size" && v) {
            s.size = std::max<size_t>(fanout::kMinPayloadSize, std::strtoul(v, nullptr, 10));
        } else if (a == "--rate" && v) {
            s.rate = std::max(10, std::atoi(v));
        } else if (a == "--paced-seconds" && v) {
            s.paced_s = std::max(0.5, std::atof(v));
        } else if (a == "--paced-runs" && v) {
            s.paced_runs = std::max(1, std::atoi(v));
        } else if (a == "--reps" && v) {
            s.reps = std::max(1, std::atoi(v));
        } else if (a == "--dir" && v) {
            s.dir = v;
        } else if (a == "--only" && v) {
            if (!parse_only(v, s)) {
                std::fprintf(stderr,
                             "mqtt_bench: --only takes columns out of broker, pub, relay, "
                             "device-pub, separated by commas (got '%s')\n",
                             v);
                return false;
            }
        } else {
            std::fprintf(stderr,
                         "usage: mqtt_bench [--devices 1,10,50] [--events N] [--size BYTES] "
                         "[--rate EVENTS_PER_S] [--paced-seconds S] [--paced-runs K] [--reps R] "
                         "[--dir DIR] [--only broker,pub,relay,device-pub]\n"
                         "  --paced-seconds S  length of a paced run (2; longer: more events "
                         "per client in the CPU figure)\n"
                         "  --paced-runs K  paced runs after each flood, each one checked for "
                         "lost events (the figures are the first one's)\n"
                         "  --only COLUMNS  run only these columns (default: all four)\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (!parse(argc, argv, s)) return 2;
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    std::printf(
        "mqtt_bench: %d events of %zu bytes per run at QoS 1 (flood), then %.0f s at %d "
        "events/s (paced); median [min..max] of %d runs; this machine's %u cores are "
        "shared with other jobs\n",
        s.events, s.size, s.paced_s, s.rate, s.reps, std::thread::hardware_concurrency());
    print_row("devices", "path", nullptr);
    for (const int d : s.devices) {
        std::vector<figures> alone, published, relayed, piped, piped_webcfg;
        for (int r = 0; r < s.reps; ++r) {
            const std::string dir = s.dir + "/d" + std::to_string(d) + "-r" + std::to_string(r);
            std::filesystem::remove_all(dir);
            if (s.broker) alone.push_back(broker_column(s, d, dir + "/alone"));
            if (s.pub) published.push_back(pub_column(s, d, dir + "/pub"));
            if (s.relay) relayed.push_back(relay_column(s, d, dir + "/relay"));
            if (s.device_pub) {
                const piped_figures f = piped_column(s, d, dir + "/piped");
                piped.push_back(f.pub);
                piped_webcfg.push_back(f.webcfg);
            }
        }
        const std::string devices = std::to_string(d);
        if (s.broker) print_row(devices, "broker", &alone);
        if (s.pub) print_row(devices, "mosquitto_pub", &published);
        if (s.relay) print_row(devices, "relay", &relayed);
        if (s.device_pub) {
            print_row(devices, kPipedColumn, &piped);
            print_row(devices, "webcfg (dev)", &piped_webcfg);
        }
        // The clients ran in each repetition, one after the other: the
        // ratio within a repetition is less at the mercy of the machine's
        // load, which changes from one repetition to the next.
        const auto print_ratio = [&](const char* against, const std::vector<figures>& other,
                                     const std::vector<figures>* plus) {
            std::vector<double> flood, paced;
            const auto ratio = [](double relay, double pub) {
                return relay >= 0 && pub > 0 ? relay / pub : -1;
            };
            const auto sum = [](double a, double b) { return a >= 0 && b >= 0 ? a + b : -1; };
            for (size_t r = 0; r < relayed.size(); ++r) {
                double f = other[r].relay_us, p = other[r].relay_paced_us;
                if (plus) {
                    f = sum(f, (*plus)[r].relay_us);
                    p = sum(p, (*plus)[r].relay_paced_us);
                }
                flood.push_back(ratio(relayed[r].relay_us, f));
                paced.push_back(ratio(relayed[r].relay_paced_us, p));
            }
            std::printf(
                "%-8d relay CPU per event / %s, within each repetition: flood %s, paced %s\n", d,
                against, spread(flood, 2).c_str(), spread(paced, 2).c_str());
        };
        if (s.relay && s.pub) print_ratio("mosquitto_pub's", published, nullptr);
        if (s.relay && s.device_pub) {
            print_ratio("pub via dev's mosquitto_pub's", piped, nullptr);
            print_ratio("pub via dev's webcfg + mosquitto_pub's", piped, &piped_webcfg);
        }
        std::fflush(stdout);
    }
    std::printf(
        "mqtt_bench: %d runs checked (floods and paced, every column), %d with events "
        "missing%s\n",
        g_checked.runs, g_checked.lossy, g_checked.lossy ? " (see the LOSS lines above)" : "");
    mosquitto_lib_cleanup();
    return g_checked.lossy ? 1 : 0;
}
