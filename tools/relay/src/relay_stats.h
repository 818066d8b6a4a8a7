#pragma once
// The relay's figures: what --stats prints once a second and what
// --metrics serves as Prometheus text.
//
// Thread rules: relay_counters: any thread (atomics). The formatting
// functions are pure.

#include <atomic>
#include <cstdint>
#include <string>

namespace relay {

struct relay_counters {
    std::atomic<uint64_t> received{0};      // events read from webconfigd
    std::atomic<uint64_t> published{0};     // handed to the broker connection
    std::atomic<uint64_t> acknowledged{0};  // PUBACK from the broker
    std::atomic<uint64_t> rejected{0};      // PUBACK with an error reason code
    std::atomic<uint64_t> dropped{0};       // oldest events dropped past the queue bound
    std::atomic<uint64_t> queued{0};        // events not yet acknowledged (a level)
    std::atomic<uint64_t> queued_bytes{0};  // their bytes (a level)
    std::atomic<uint64_t> broker_connects{0};
    std::atomic<uint64_t> daemon_logins{0};
    std::atomic<uint64_t> daemon_outages{0};    // times webconfigd was away and came back
    std::atomic<uint64_t> daemon_outage_ms{0};  // how long, in all
    std::atomic<uint64_t> takeovers{0};         // another client took over our client id
    std::atomic<bool> broker_connected{false};
    std::atomic<bool> daemon_connected{false};
};

struct stats_snapshot {
    uint64_t received = 0, published = 0, acknowledged = 0, rejected = 0, dropped = 0;
    uint64_t queued = 0, queued_bytes = 0, broker_connects = 0, daemon_logins = 0;
    uint64_t daemon_outages = 0, daemon_outage_ms = 0, takeovers = 0;
    bool broker_connected = false, daemon_connected = false;
};

stats_snapshot snapshot(const relay_counters& c);

// One line: "received N published N acknowledged N queued N dropped N ...".
std::string stats_line(const stats_snapshot& s);

// Prometheus text exposition (version 0.0.4), labelled with the device id.
std::string prometheus_text(const stats_snapshot& s, const std::string& device_id);

}  // namespace relay
