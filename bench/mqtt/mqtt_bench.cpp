// mqtt_bench: events from devices' publisher sockets to an MQTT subscriber
// through webconfigd and webcfg-relay, beside the broker's own limit for the
// same payloads (libmosquitto publishers straight to the broker), for 1, 10
// and 50 devices. Figures, not a test: run by hand (bench/mqtt/README.md).
//
// Per repetition and device count: a fresh Mosquitto broker; column
// "broker": D publisher clients flood E events at QoS 1; column "relay": D
// devices (mgrapi-sim, webconfigd with the plug-in, a relay each) whose alarm
// sockets are flooded with the same E events. Both: one QoS 1 subscriber,
// events/s from the first send to the last arrival, latency from the send
// time in the payload; then a paced run (--rate events/s in all) for the
// latency at light load. CPU from /proc: broker, and the relays' sum.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fanout.h"
#include "loopback.h"
#include "mgrapi_sim/users.h"
#include "peers.h"

namespace {

using fanout::now_ns;

struct settings {
    std::vector<int> devices{1, 10, 50};
    int events = 20000;  // per column and run, over all devices
    size_t size = 200;   // payload bytes
    int rate = 2000;     // paced run, events/s over all devices
    double paced_s = 2.0;
    int reps = 3;
    std::string dir = "/tmp/mqtt_bench";
};

struct figures {
    double rate = -1, p50_ms = -1, p99_ms = -1;             // flood
    double paced_p50_ms = -1, paced_p99_ms = -1;             // paced
    double broker_us = -1, relay_us = -1, relay_rss_mb = -1;  // CPU per event; peak RSS
};


// The subscriber: counts benchmark events and their latency.
class sink {
  public:
    explicit sink(int port) {
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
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
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    bool subscribed() const { return subscribed_; }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        hist_ = fanout::histogram();
        count_ = 0;
        last_ns_ = 0;
    }
    uint64_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    int online() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return online_;
    }
    fanout::histogram hist() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hist_;
    }
    uint64_t last_ns() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_ns_;
    }

  private:
    void on(const mosquitto_message* msg) {
        const uint64_t now = now_ns();
        const auto* p = static_cast<const char*>(msg->payload);
        std::lock_guard<std::mutex> lock(mutex_);
        if (msg->payloadlen == 6 && std::string(p, 6) == "online") {
            ++online_;
            return;
        }
        uint64_t seq = 0, t = 0;
        std::string why;
        if (fanout::check_payload(p, static_cast<size_t>(msg->payloadlen),
                                  static_cast<size_t>(msg->payloadlen), seq, t,
                                  why) != fanout::check_result::ok)
            return;
        hist_.add(now - t);
        ++count_;
        last_ns_ = now;
    }
    mosquitto* m_;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    fanout::histogram hist_;  // guarded by mutex_
    uint64_t count_ = 0, last_ns_ = 0;
    int online_ = 0;
};

// Sends `n` events with `send`, at `rate` per second (0: as fast as it can).
void pace(int n, double rate, uint64_t seq0, size_t size,
          const std::function<void(const std::string&)>& send) {
    const uint64_t start = now_ns();
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (rate > 0) {
            const uint64_t due = start + static_cast<uint64_t>(i * 1e9 / rate);
            while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        text.clear();
        fanout::append_payload(text, seq0 + static_cast<uint64_t>(i), now_ns(), size);
        send(text);
    }
}

// Runs `publishers` threads of `per` events each; returns the first send time.
uint64_t run_publishers(int publishers, int total, double rate, size_t size,
                        const std::function<void(int, const std::string&)>& send) {
    const int per = total / publishers;
    const uint64_t start = now_ns();
    std::vector<std::thread> threads;
    for (int d = 0; d < publishers; ++d)
        threads.emplace_back([&, d] {
            pace(per, rate / publishers, static_cast<uint64_t>(d) * per, size,
                 [&](const std::string& t) { send(d, t); });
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
    const bool all = fanout::wait_for([&] {
        const uint64_t c = s.count();
        if (c != seen) {
            seen = c;
            progress = std::chrono::steady_clock::now();
        }
        return c >= expected || std::chrono::steady_clock::now() - progress > std::chrono::seconds(5);
    }, 600000) && s.count() >= expected;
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

struct broker_process {
    pid_t pid = -1;
    int port = 0;
    bool start(const std::string& dir) {
        std::filesystem::create_directories(dir);
        port = loopback::free_port();
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
             << "max_queued_messages 0\nmax_inflight_messages 100\n";
        if (const passwd* pw = getpwuid(geteuid())) conf << "user " << pw->pw_name << "\n";
        conf.close();
        pid = fanout::spawn(MOSQUITTO_BIN, {"-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
        return fanout::wait_for([&] { return loopback::tcp_accepting(port); }, 10000);
    }
    ~broker_process() { fanout::stop_process(pid, 5000); }
};

double cpu_s(pid_t pid) {
    return fanout::read_proc(pid).cpu_s;
}

// The flood and then the paced run with `send`; `relays_cpu` gives the
// relays' CPU seconds so far (nothing for the broker column).
figures flood_then_paced(const settings& s, int d, sink& sub, pid_t broker,
                         const std::function<void(int, const std::string&)>& send,
                         const std::function<double()>& relays_cpu) {
    figures f;
    const double cpu0 = cpu_s(broker), rcpu0 = relays_cpu ? relays_cpu() : 0;
    const int total = s.events / d * d;
    const measured flood = collect(sub, run_publishers(d, total, 0, s.size, send), total);
    f.broker_us = (cpu_s(broker) - cpu0) * 1e6 / total;
    if (relays_cpu) f.relay_us = (relays_cpu() - rcpu0) * 1e6 / total;
    f.rate = flood.rate;
    f.p50_ms = flood.p50_ms;
    f.p99_ms = flood.p99_ms;
    sub.reset();
    const int paced = static_cast<int>(s.rate * s.paced_s) / d * d;
    const measured light = collect(sub, run_publishers(d, paced, s.rate, s.size, send), paced);
    f.paced_p50_ms = light.p50_ms;
    f.paced_p99_ms = light.p99_ms;
    return f;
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
        mosquitto_publish(pubs[static_cast<size_t>(i)], nullptr, topic.c_str(),
                          static_cast<int>(t.size()), t.data(), 1, false);
    };
    f = flood_then_paced(s, d, sub, broker.pid, send, nullptr);
    for (auto* m : pubs) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    return f;
}

struct device_processes {
    pid_t sim = -1, host = -1, relay = -1;
    int alarm_fd = -1;
    ~device_processes() {
        if (alarm_fd >= 0) ::close(alarm_fd);
        fanout::stop_process(relay, 5000);
        fanout::stop_process(host, 10000);
        fanout::stop_process(sim, 5000);
    }
};

bool start_device(device_processes& p, const std::string& root, int index, int broker_port) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/var/sockets");
    fs::create_directories(root + "/var/lib/vorn");
    fs::create_directories(root + "/var/lib/mgrapi-sim");
    peers_generate((root + "/var/lib/vorn/peers").c_str());
    mgrsim::add_user(root + "/var/lib/mgrapi-sim/users", "bench", "bench-pw");
    std::ofstream(root + "/relay.pw") << "bench-pw\n";
    setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
    p.sim = fanout::spawn(MGRAPI_SIM_BIN, {"--root", root, "--no-bus"}, root + "/mgrapi-sim.log");
    const std::string ready = root + "/webconfigd.ready";
    fanout::wait_for([&] { return fanout::file_exists(root + "/var/sockets/mgr_api.sock"); }, 10000);
    p.host = fanout::spawn(WEBCONFIGD_BIN,
                           {"--plugin", CONFIG_PLUGIN_SO, "--http", "none", "--ready-file", ready,
                            "--log-level", "warn"},
                           root + "/webconfigd.log");
    if (!fanout::wait_for([&] { return fanout::file_exists(ready); }, 15000)) return false;
    p.relay = fanout::spawn(RELAY_BIN,
                            {"--broker", "127.0.0.1:" + std::to_string(broker_port), "--prefix",
                             "bench", "--device-id", "dev-" + std::to_string(index), "--user",
                             "bench", "--password-file", root + "/relay.pw",
                             // The flood outruns the broker: keep all of it.
                             "--queue-events", "10000000", "--queue-bytes", "4294967296"},
                            root + "/relay.log");
    std::string error;
    p.alarm_fd = fanout::connect_unix(root + "/var/sockets/vorn_webs_alarm.sock", error);
    char greeting[4];
    return p.alarm_fd >= 0 && ::read(p.alarm_fd, greeting, 4) == 4;
}

// Through the devices and their relays.
figures relay_column(const settings& s, int d, const std::string& dir) {
    figures f;
    broker_process broker;
    if (!broker.start(dir + "/broker")) return f;
    sink sub(broker.port);
    fanout::wait_for([&] { return sub.subscribed(); }, 10000);
    std::vector<std::unique_ptr<device_processes>> devs;
    for (int i = 0; i < d; ++i) {
        devs.push_back(std::make_unique<device_processes>());
        if (!start_device(*devs.back(), dir + "/dev-" + std::to_string(i), i, broker.port)) {
            std::fprintf(stderr, "mqtt_bench: device %d did not start (see %s)\n", i, dir.c_str());
            return f;
        }
    }
    if (!fanout::wait_for([&] { return sub.online() >= d; }, 30000)) {
        std::fprintf(stderr, "mqtt_bench: %d of %d relays online\n", sub.online(), d);
        return f;
    }
    // Logged in and subscribed: a relay says online first, so wait a little
    // for the subscriptions at webconfigd too.
    fanout::wait_for([] { return false; }, 1500);
    const auto send = [&](int i, const std::string& t) {
        std::string framed = t;
        framed.push_back('\0');
        fanout::write_all(devs[static_cast<size_t>(i)]->alarm_fd, framed.data(), framed.size());
    };
    const auto relay_cpu = [&] {
        double c = 0;
        for (auto& p : devs) c += cpu_s(p->relay);
        return c;
    };
    f = flood_then_paced(s, d, sub, broker.pid, send, relay_cpu);
    for (auto& p : devs) f.relay_rss_mb = std::max(f.relay_rss_mb, fanout::read_proc(p->relay).rss_peak_mb);
    return f;
}

// "median [min..max]" of one figure over the repetitions.
std::string spread(std::vector<double> v, int decimals) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f [%.*f..%.*f]", decimals, median, decimals, v.front(),
                  decimals, v.back());
    return buf;
}

template <class F>
std::string column(const std::vector<figures>& runs, F pick, int decimals) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(pick(r));
    return spread(v, decimals);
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
        } else if (a == "--reps" && v) {
            s.reps = std::max(1, std::atoi(v));
        } else if (a == "--dir" && v) {
            s.dir = v;
        } else {
            std::fprintf(stderr,
                         "usage: mqtt_bench [--devices 1,10,50] [--events N] [--size BYTES] "
                         "[--rate EVENTS_PER_S] [--reps R] [--dir DIR]\n");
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
    std::printf("mqtt_bench: %d events of %zu bytes per run at QoS 1 (flood), then %.0f s at %d "
                "events/s (paced); median [min..max] of %d runs; this machine's %u cores are "
                "shared with other jobs\n",
                s.events, s.size, s.paced_s, s.rate, s.reps, std::thread::hardware_concurrency());
    std::printf("%-8s %-7s %-24s %-20s %-20s %-18s %-18s %-18s %-18s %s\n", "devices", "path",
                "events/s", "p50 ms", "p99 ms", "paced p50 ms", "paced p99 ms",
                "broker us/event", "relays us/event", "relay RSS MiB");
    for (const int d : s.devices) {
        std::vector<figures> alone, relayed;
        for (int r = 0; r < s.reps; ++r) {
            const std::string dir = s.dir + "/d" + std::to_string(d) + "-r" + std::to_string(r);
            std::filesystem::remove_all(dir);
            alone.push_back(broker_column(s, d, dir + "/alone"));
            relayed.push_back(relay_column(s, d, dir + "/relay"));
        }
        for (const auto* runs : {&alone, &relayed}) {
            std::printf("%-8d %-7s %-24s %-20s %-20s %-18s %-18s %-18s %-18s %s\n", d,
                        runs == &alone ? "broker" : "relay",
                        column(*runs, [](const figures& f) { return f.rate; }, 0).c_str(),
                        column(*runs, [](const figures& f) { return f.p50_ms; }, 2).c_str(),
                        column(*runs, [](const figures& f) { return f.p99_ms; }, 2).c_str(),
                        column(*runs, [](const figures& f) { return f.paced_p50_ms; }, 2).c_str(),
                        column(*runs, [](const figures& f) { return f.paced_p99_ms; }, 2).c_str(),
                        column(*runs, [](const figures& f) { return f.broker_us; }, 1).c_str(),
                        column(*runs, [](const figures& f) { return f.relay_us; }, 1).c_str(),
                        column(*runs, [](const figures& f) { return f.relay_rss_mb; }, 1).c_str());
        }
        std::fflush(stdout);
    }
    mosquitto_lib_cleanup();
    return 0;
}
