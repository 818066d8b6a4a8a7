#include "relay_stats.h"

#include "prom_escape.h"

namespace relay {

stats_snapshot snapshot(const relay_counters& c) {
    stats_snapshot s;
    s.received = c.received.load();
    s.published = c.published.load();
    s.acknowledged = c.acknowledged.load();
    s.rejected = c.rejected.load();
    s.dropped = c.dropped.load();
    s.queued = c.queued.load();
    s.queued_bytes = c.queued_bytes.load();
    s.broker_connects = c.broker_connects.load();
    s.daemon_logins = c.daemon_logins.load();
    s.daemon_outages = c.daemon_outages.load();
    s.daemon_outage_ms = c.daemon_outage_ms.load();
    s.takeovers = c.takeovers.load();
    s.broker_connected = c.broker_connected.load();
    s.daemon_connected = c.daemon_connected.load();
    return s;
}

std::string stats_line(const stats_snapshot& s) {
    return "received " + std::to_string(s.received) + " published " + std::to_string(s.published) +
           " acknowledged " + std::to_string(s.acknowledged) + " queued " +
           std::to_string(s.queued) + " dropped " + std::to_string(s.dropped) + " rejected " +
           std::to_string(s.rejected) + " broker " + (s.broker_connected ? "up" : "down") +
           " webconfigd " + (s.daemon_connected ? "up" : "down");
}

std::string prometheus_text(const stats_snapshot& s, const std::string& device_id) {
    const std::string label = "{device=\"" + prom::escape_label_value(device_id) + "\"}";
    std::string out;
    const auto metric = [&](const char* name, const char* type, const char* help, uint64_t v) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += name + label + " " + std::to_string(v) + "\n";
    };
    metric("webcfg_relay_events_received_total", "counter", "Events read from webconfigd.",
           s.received);
    metric("webcfg_relay_events_published_total", "counter",
           "Events handed to the broker connection (again after a reconnect).", s.published);
    metric("webcfg_relay_events_acknowledged_total", "counter", "Events the broker acknowledged.",
           s.acknowledged);
    metric("webcfg_relay_events_rejected_total", "counter",
           "Events the broker acknowledged with an error reason code.", s.rejected);
    metric("webcfg_relay_events_dropped_total", "counter",
           "Oldest events dropped past the queue bound.", s.dropped);
    metric("webcfg_relay_queue_events", "gauge", "Events waiting for the broker's acknowledgement.",
           s.queued);
    metric("webcfg_relay_queue_bytes", "gauge", "Bytes of the events waiting.", s.queued_bytes);
    metric("webcfg_relay_broker_connects_total", "counter", "Accepted broker connections.",
           s.broker_connects);
    metric("webcfg_relay_webconfigd_logins_total", "counter", "Logins to webconfigd.",
           s.daemon_logins);
    metric("webcfg_relay_webconfigd_outages_total", "counter",
           "Times webconfigd was away and the relay subscribed again.", s.daemon_outages);
    out +=
        "# HELP webcfg_relay_webconfigd_outage_seconds_total How long webconfigd was away, in "
        "all.\n# TYPE webcfg_relay_webconfigd_outage_seconds_total counter\n"
        "webcfg_relay_webconfigd_outage_seconds_total" +
        label + " " + std::to_string(static_cast<double>(s.daemon_outage_ms) / 1000.0) + "\n";
    metric("webcfg_relay_client_id_takeovers_total", "counter",
           "Connections lost to another client with the same client id.", s.takeovers);
    metric("webcfg_relay_broker_up", "gauge", "1 while connected to the broker.",
           s.broker_connected ? 1 : 0);
    metric("webcfg_relay_webconfigd_up", "gauge", "1 while subscribed at webconfigd.",
           s.daemon_connected ? 1 : 0);
    return out;
}

}  // namespace relay
