// webcfg-relay: every event of one device's webconfigd, published to an
// MQTT broker. Two threads: the daemon link reads events and queues them;
// this one drives the broker connection, the figures and the shutdown.
#include <mosquitto.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "broker_link.h"
#include "daemon_link.h"
#include "event_queue.h"
#include "metrics_endpoint.h"
#include "project_version.h"
#include "relay_log.h"
#include "relay_options.h"
#include "relay_state.h"
#include "relay_stats.h"
#include "thread_annotations.h"
#include "topics.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kStartup = 1;
constexpr int kUsage = 2;
constexpr int kBrokerRefused = 3;
constexpr int kDaemonRefused = 4;
constexpr int kUndelivered = 5;
// Ctrl-C or SIGTERM: what the broker takes within this is delivered.
constexpr auto kFlushTime = 2s;

int g_wake_fd = -1;
std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(g_wake_fd, &one, sizeof one);
}

// Wakes the loop thread at most once per turn (and never from itself: it
// looks at the queue before it waits again).
std::atomic<bool> g_wake_pending{false};
std::thread::id g_loop_thread;
void wake_loop() {
    if (std::this_thread::get_id() == g_loop_thread) return;
    if (!g_wake_pending.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = ::write(g_wake_fd, &one, sizeof one);
    }
}

size_t queue_size(relay::shared_queue& q) EXCLUDES(q.mutex) {
    cp::lock_guard lock(q.mutex);
    return q.events.size();
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    relay::relay_options o;
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args)
        if (a == "--version") {
            std::puts(cp_version_line("webcfg-relay").c_str());
            return kOk;
        }
    switch (relay::parse_relay_options(args, host_name(), o, error)) {
        case relay::parse_status::help:
            std::fputs(relay::relay_usage().c_str(), stdout);
            return kOk;
        case relay::parse_status::error:
            std::fprintf(stderr, "webcfg-relay: %s\n", error.c_str());
            return kUsage;
        case relay::parse_status::run:
            break;
    }
    std::string password, broker_password;
    if (!relay::load_secret(o.password_file, "the password file (--password-file)",
                            "WEBCFG_PASSWORD", password, error) ||
        !relay::load_secret(o.broker_password_file,
                            "the broker password file (--broker-password-file)", nullptr,
                            broker_password, error)) {
        std::fprintf(stderr, "webcfg-relay: %s\n", error.c_str());
        return kStartup;
    }

    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    mosquitto_lib_init();

    // Held until the process ends: no other relay takes numbers from this
    // state file meanwhile.
    relay::state_lock state_lock;
    uint64_t session = 0;
    if (!state_lock.take(o.state_file, error) ||
        !relay::next_session(o.state_file, session, error)) {
        std::fprintf(stderr, "webcfg-relay: %s\n", error.c_str());
        mosquitto_lib_cleanup();
        return kStartup;
    }

    relay::relay_counters counters;
    relay::shared_queue queue(o.queue_events, o.queue_bytes);

    std::vector<relay::broker_link::address> brokers;
    std::string broker_list;
    for (const auto& b : o.brokers) {
        brokers.push_back({b.host, b.port});
        broker_list += (broker_list.empty() ? "" : ",") + b.host + ":" + std::to_string(b.port);
    }
    const bool properties =
        o.envelope == relay::relay_options::envelope_choice::properties ||
        (o.envelope == relay::relay_options::envelope_choice::automatic && o.mqtt_version == 5);
    relay::broker_link broker(
        {brokers, o.client_id, o.mqtt_version, o.keepalive_s, o.tls_ca, o.tls_cert, o.tls_key,
         o.broker_user, broker_password, relay::status_topic(o.prefix, o.device_id),
         relay::console_topic(o.prefix, o.device_id), o.console_url, session, o.heartbeat_s,
         properties ? relay::envelope_kind::properties : relay::envelope_kind::json},
        queue, counters);
    if (std::string e = broker.check(); !e.empty()) {
        std::fprintf(stderr, "webcfg-relay: %s\n", e.c_str());
        mosquitto_lib_cleanup();
        return kStartup;
    }

    relay::metrics_endpoint metrics(
        [&] { return relay::prometheus_text(relay::snapshot(counters), o.device_id); });
    if (!o.metrics_host.empty()) {
        if (std::string e = metrics.start(o.metrics_host, o.metrics_port); !e.empty()) {
            std::fprintf(stderr, "webcfg-relay: %s\n", e.c_str());
            mosquitto_lib_cleanup();
            return kStartup;
        }
        relay::log_line("figures on http://%s:%d/metrics", o.metrics_host.c_str(), metrics.port());
    }

    std::atomic<bool> daemon_refused{false};
    // The daemon link's last word on webconfigd, for the status.
    struct daemon_state {
        cp::mutex mutex;
        bool changed GUARDED_BY(mutex) = false;
        bool up GUARDED_BY(mutex) = false;
        std::string why GUARDED_BY(mutex);
    } daemon_state;
    const std::string events_prefix = o.prefix + "/" + o.device_id + "/events/";
    relay::daemon_link daemon(
        {o.socket, o.user, password},
        [&](std::string text) {
            const int64_t at = relay::wall_ms();
            relay::event_shape shape = relay::classify_event(text);
            std::string topic = events_prefix + shape.type_level;
            size_t dropped = 0;
            {
                cp::lock_guard lock(queue.mutex);
                dropped = queue.events.push(std::move(topic), std::move(text), at, shape.is_json);
                counters.queued.store(queue.events.size());
                counters.queued_bytes.store(queue.events.bytes());
            }
            if (dropped) counters.dropped.fetch_add(dropped);
            wake_loop();
        },
        [&] {
            daemon_refused.store(true);
            wake_loop();
        },
        [&](bool up, const std::string& why) {
            {
                cp::lock_guard lock(daemon_state.mutex);
                daemon_state.changed = true;
                daemon_state.up = up;
                daemon_state.why = why;
            }
            wake_loop();
        },
        counters);
    relay::log_line("relaying %s as '%s' to %s on %s/%s/events/<type> (session %llu)",
                    o.socket.c_str(), o.user.c_str(), broker_list.c_str(), o.prefix.c_str(),
                    o.device_id.c_str(), static_cast<unsigned long long>(session));
    g_loop_thread = std::this_thread::get_id();
    daemon.start();

    // Nothing runs on a timer unless it has something to do: the figures
    // line once a second with --stats, the drop notice at most once a
    // second while events are dropped, and what the broker link has due.
    auto next_stats = clock_type::now() + 1s;
    auto drops_logged_at = clock_type::now() - 1s;
    uint64_t dropped_logged = 0;
    while (!g_stop.load() && !daemon_refused.load() && !broker.refused()) {
        g_wake_pending.store(false);
        {
            bool changed = false, up = false;
            std::string why;
            {
                cp::lock_guard lock(daemon_state.mutex);
                std::swap(changed, daemon_state.changed);
                up = daemon_state.up;
                why = daemon_state.why;
            }
            if (changed) broker.set_daemon_up(up, why);
        }
        const auto now = clock_type::now();
        const uint64_t dropped = counters.dropped.load();
        if (dropped != dropped_logged && now >= drops_logged_at + 1s) {
            relay::log_line(
                "queue full (%zu events or %zu bytes): dropped the %llu oldest "
                "events since the last notice, %llu in all",
                o.queue_events, o.queue_bytes,
                static_cast<unsigned long long>(dropped - dropped_logged),
                static_cast<unsigned long long>(dropped));
            dropped_logged = dropped;
            drops_logged_at = now;
        }
        if (o.stats && now >= next_stats) {
            next_stats += 1s;
            std::printf("%s\n", relay::stats_line(relay::snapshot(counters)).c_str());
            std::fflush(stdout);
        }
        auto due = clock_type::time_point::max();
        if (o.stats) due = next_stats;
        if (dropped != dropped_logged) due = std::min(due, drops_logged_at + 1s);
        const auto timeout =
            due == clock_type::time_point::max()
                ? std::chrono::milliseconds(-1)
                : std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        // The daemon link's connection, once subscribed, is read here.
        const int lent = daemon.lent_fd();
        const bool readable = broker.step(g_wake_fd, timeout, lent);
        if (lent >= 0) daemon.read_lent(readable);
    }

    daemon.stop();
    // The broker refused the relay for good: nothing more goes out.
    const size_t left = broker.refused() ? queue_size(queue)
                                         : broker.finish(clock_type::now() + kFlushTime, g_wake_fd);
    const relay::stats_snapshot s = relay::snapshot(counters);
    const uint64_t lost = s.dropped + s.rejected + left;
    relay::log_line(
        "stopped (session %llu): %llu events received, %llu delivered, %llu not delivered "
        "(%llu dropped from the full queue, %llu refused by the broker, %llu left unsent "
        "or unacknowledged)",
        static_cast<unsigned long long>(session), static_cast<unsigned long long>(s.received),
        static_cast<unsigned long long>(s.acknowledged), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.rejected),
        static_cast<unsigned long long>(left));
    int status = kOk;
    if (broker.refused())
        status = kBrokerRefused;
    else if (daemon_refused.load())
        status = kDaemonRefused;
    else if (lost > 0)
        status = kUndelivered;
    metrics.stop();
    if (o.stats) std::printf("%s\n", relay::stats_line(relay::snapshot(counters)).c_str());
    mosquitto_lib_cleanup();
    return status;
}
