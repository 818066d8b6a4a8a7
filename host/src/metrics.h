#pragma once
// Metrics of the host for GET /metrics, in the Prometheus text format.
//
// The host counts what it does itself (connections, requests, management API
// calls and their latency); the event library's servers and channels count
// the bytes and messages they move. All counters are relaxed atomics: a
// count costs one uncontended add and never takes a lock.
//
// Thread rules: any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transport.h"

namespace webconfigd {

// A latency histogram with fixed buckets (seconds).
class latency_histogram {
  public:
    static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,   0.25,   0.5,   1.0,  5.0};
    void observe(std::chrono::nanoseconds d);
    // Appends the _bucket, _sum and _count lines of `name`.
    void render(std::string& out, const std::string& name) const;

  private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // last: +Inf
    std::atomic<uint64_t> sum_ns_{0};
    std::atomic<uint64_t> count_{0};
};

struct host_metrics {
    // When the daemon started (set once, before any thread reads it).
    const std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
    std::array<std::atomic<int64_t>, kTransportCount> connected{};
    std::array<std::atomic<uint64_t>, kTransportCount> connections_total{};
    std::array<std::atomic<uint64_t>, kTransportCount> requests_total{};
    std::array<std::atomic<uint64_t>, kTransportCount> replies_total{};
    std::array<std::atomic<uint64_t>, kTransportCount> reply_bytes_total{};
    std::atomic<uint64_t> requests_unparsable{0};  // not JSON
    std::atomic<uint64_t> requests_oversize{0};    // over the 2 MiB limit
    std::atomic<uint64_t> requests_refused{0};     // not logged in
    std::atomic<uint64_t> requests_overflow{0};    // a connection's queue was full
    std::atomic<uint64_t> logins_total{0};
    std::atomic<uint64_t> login_failures_total{0};
    std::atomic<uint64_t> logins_throttled{0};          // attempts past the free failures
    std::atomic<uint64_t> logins_refused_throttled{0};  // of those, refused unchecked
    std::atomic<uint64_t> logouts_total{0};             // session.logout by the client
    std::atomic<uint64_t> sessions_ended{0};            // logged out by the host on close
    std::atomic<uint64_t> session_end_failures{0};      // ... that the service did not confirm
    std::atomic<uint64_t> mgmt_calls_total{0};
    std::atomic<uint64_t> mgmt_failures_total{0};
    latency_histogram mgmt_latency;
    // WebSocket clients (the event library counts the socket clients).
    std::atomic<uint64_t> ws_messages_written{0};
    std::atomic<uint64_t> ws_bytes_written{0};
    std::atomic<uint64_t> ws_closed_over_limit{0};
    std::atomic<uint64_t> ws_idle_closed{0};
    std::atomic<uint64_t> ws_messages_not_utf8{0};    // dropped: not valid UTF-8
    std::atomic<uint64_t> http_refused_host{0};       // HTTP requests for another host name
    std::atomic<uint64_t> http_refused_origin{0};     // WebSocket upgrades from another origin
    std::atomic<uint64_t> http_refused_duplicate{0};  // two Host or two Origin headers
    // Connections the cap answered 503, closed to make room, or closed by
    // the deadlines (request head, WebSocket login).
    std::atomic<uint64_t> http_cap_refused{0};
    std::atomic<uint64_t> http_room_made{0};
    std::atomic<uint64_t> http_request_timeouts{0};
    std::atomic<uint64_t> ws_login_timeouts{0};

    static void add(std::atomic<uint64_t>& c, uint64_t n = 1) {
        c.fetch_add(n, std::memory_order_relaxed);
    }
};

// Helpers for writing the text format.
namespace prom {
void header(std::string& out, const std::string& name, const char* type, const char* help);
void sample(std::string& out, const std::string& name, const std::string& labels, double value);
void sample(std::string& out, const std::string& name, const std::string& labels, uint64_t value);
// `key="value"` with the value escaped as the format requires.
std::string label(const char* key, const std::string& value);
}  // namespace prom

// What the daemon adds to host_metrics for the text: metrics read from the
// plug-in and the listeners when the text is asked for.
struct daemon_metrics {
    uint64_t clients_subscribed = 0;              // the plug-in's subscribed channels
    std::optional<uint64_t> unix_bytes_received;  // set when the UNIX listener runs
    std::optional<uint64_t> tcp_bytes_received;   // set when the TCP listener runs
};

// The whole text of GET /metrics: host_metrics, `f`, the event library's
// process counters and every server of the process.
std::string render_metrics(const host_metrics& m, const daemon_metrics& f);

}  // namespace webconfigd
