// webcfg-relay: every event of one device's webconfigd, published to an
// MQTT broker. Two threads: the daemon link reads events and queues them;
// this one drives the broker connection, the figures and the shutdown.
#include <mosquitto.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "broker_link.h"
#include "daemon_link.h"
#include "event_queue.h"
#include "metrics_endpoint.h"
#include "project_version.h"
#include "relay_log.h"
#include "relay_options.h"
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
// Ctrl-C or SIGTERM: what the broker takes within this is delivered.
constexpr auto kFlushTime = 2s;

int g_wake_fd = -1;
std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(g_wake_fd, &one, sizeof one);
}

// Wakes the loop thread at most once per turn.
std::atomic<bool> g_wake_pending{false};
void wake_loop() {
    if (!g_wake_pending.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = ::write(g_wake_fd, &one, sizeof one);
    }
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
    if (!relay::load_secret(o.password_file, "WEBCFG_PASSWORD", password, error) ||
        !relay::load_secret(o.broker_password_file, nullptr, broker_password, error)) {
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

    relay::relay_counters counters;
    relay::shared_queue queue(o.queue_events, o.queue_bytes);

    relay::broker_link broker({o.broker_host, o.broker_port, o.client_id, o.mqtt_version,
                               o.keepalive_s, o.tls_ca, o.tls_cert, o.tls_key, o.broker_user,
                               broker_password, relay::status_topic(o.prefix, o.device_id),
                               relay::console_topic(o.prefix, o.device_id), o.console_url},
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
    relay::daemon_link daemon(
        {o.socket, o.user, password},
        [&](std::string text) {
            std::string topic = relay::event_topic(o.prefix, o.device_id, text);
            size_t dropped = 0;
            {
                cp::lock_guard lock(queue.mutex);
                dropped = queue.events.push(std::move(topic), std::move(text));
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
        counters);
    relay::log_line("relaying %s as '%s' to %s:%d on %s/%s/events/<type>", o.socket.c_str(),
                    o.user.c_str(), o.broker_host.c_str(), o.broker_port, o.prefix.c_str(),
                    o.device_id.c_str());
    daemon.start();

    auto next_second = clock_type::now() + 1s;
    uint64_t dropped_logged = 0;
    while (!g_stop.load() && !daemon_refused.load() && !broker.refused()) {
        g_wake_pending.store(false);
        const auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_second - clock_type::now());
        broker.step(g_wake_fd, std::max(0ms, std::min(until, 200ms)));
        if (clock_type::now() < next_second) continue;
        next_second += 1s;
        const relay::stats_snapshot s = relay::snapshot(counters);
        if (s.dropped != dropped_logged) {
            relay::log_line(
                "queue full (%zu events or %zu bytes): dropped the %llu oldest "
                "events in the last second, %llu in all",
                o.queue_events, o.queue_bytes,
                static_cast<unsigned long long>(s.dropped - dropped_logged),
                static_cast<unsigned long long>(s.dropped));
            dropped_logged = s.dropped;
        }
        if (o.stats) {
            std::printf("%s\n", relay::stats_line(s).c_str());
            std::fflush(stdout);
        }
    }

    daemon.stop();
    int status = kOk;
    if (broker.refused()) {
        status = kBrokerRefused;
    } else if (daemon_refused.load()) {
        status = kDaemonRefused;
        broker.finish(clock_type::now() + kFlushTime, g_wake_fd);
    } else {
        const size_t left = broker.finish(clock_type::now() + kFlushTime, g_wake_fd);
        relay::log_line("stopped; %zu events not delivered (%s)", left,
                        relay::stats_line(relay::snapshot(counters)).c_str());
    }
    metrics.stop();
    if (o.stats) std::printf("%s\n", relay::stats_line(relay::snapshot(counters)).c_str());
    mosquitto_lib_cleanup();
    return status;
}
