// The Prometheus text of GET /metrics. It reads the event layer's own
// process and server counters (hv/stats.h), so it is part of the build on
// the project's layer only, with the HTTP side that serves it.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "hv/metrics.h"
#include "metrics.h"
#include "project_version.h"

namespace webconfigd {

std::string render_metrics(const host_metrics& m, const daemon_metrics& f) {
    std::string out;
    out.reserve(4096);
    auto per_transport = [&](const char* name, const char* type, const char* help,
                             const auto& arr) {
        prom::header(out, name, type, help);
        for (size_t i = 0; i < kTransportCount; ++i) {
            const auto v = arr[i].load(std::memory_order_relaxed);
            prom::sample(out, name,
                         prom::label("transport", transport_name(static_cast<transport>(i))),
                         static_cast<uint64_t>(v < 0 ? 0 : v));
        }
    };
    auto counter = [&](const char* name, const char* help, uint64_t v) {
        prom::header(out, name, "counter", help);
        prom::sample(out, name, "", v);
    };
    auto gauge = [&](const char* name, const char* help, uint64_t v) {
        prom::header(out, name, "gauge", help);
        prom::sample(out, name, "", v);
    };
    auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };

    prom::header(out, "webconfigd_build_info", "gauge",
                 "The running build: its version and build type in the labels; always 1.");
    prom::sample(
        out, "webconfigd_build_info",
        prom::label("version", CP_PROJECT_VERSION) + "," + prom::label("build_type", CP_BUILD_TYPE),
        uint64_t{1});
    prom::header(out, "webconfigd_start_time_seconds", "gauge",
                 "When the daemon started, in seconds since the Unix epoch.");
    // Whole seconds: a double in the sample's %.9g would round a ten-digit
    // time by seconds.
    prom::sample(out, "webconfigd_start_time_seconds", "",
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           m.start_time.time_since_epoch())
                                           .count()));
    per_transport("webconfigd_clients_connected", "gauge", "Client connections now open.",
                  m.connected);
    gauge("webconfigd_clients_subscribed", "Client channels subscribed to events.",
          f.clients_subscribed);
    per_transport("webconfigd_connections_total", "counter", "Client connections accepted.",
                  m.connections_total);
    per_transport("webconfigd_requests_total", "counter", "Requests received.", m.requests_total);
    per_transport("webconfigd_replies_total", "counter", "Replies written to clients.",
                  m.replies_total);
    per_transport("webconfigd_reply_bytes_total", "counter",
                  "Bytes of replies written to clients, delimiters included.", m.reply_bytes_total);
    prom::header(out, "webconfigd_requests_rejected_total", "counter",
                 "Requests answered with an error by the host itself, by reason.");
    prom::sample(out, "webconfigd_requests_rejected_total", prom::label("reason", "not_json"),
                 load(m.requests_unparsable));
    prom::sample(out, "webconfigd_requests_rejected_total", prom::label("reason", "too_large"),
                 load(m.requests_oversize));
    prom::sample(out, "webconfigd_requests_rejected_total", prom::label("reason", "not_logged_in"),
                 load(m.requests_refused));
    prom::sample(out, "webconfigd_requests_rejected_total", prom::label("reason", "queue_full"),
                 load(m.requests_overflow));
    counter("webconfigd_logins_total", "session.login requests answered.", load(m.logins_total));
    counter("webconfigd_login_failures_total", "session.login requests that opened no session.",
            load(m.login_failures_total));
    counter("webconfigd_logins_throttled_total",
            "session.login attempts from a client or for a user past 5 failures in a row; "
            "each waited for its delay.",
            load(m.logins_throttled));
    counter("webconfigd_logins_refused_throttled_total",
            "Throttled session.login attempts refused without a check because another attempt "
            "of the same client or user was waiting.",
            load(m.logins_refused_throttled));
    counter("webconfigd_logouts_total", "session.logout requests that ended a session.",
            load(m.logouts_total));
    counter("webconfigd_sessions_ended_total",
            "Sessions the host logged out because their connection closed or a new login "
            "replaced them.",
            load(m.sessions_ended));
    counter("webconfigd_session_end_failures_total",
            "Of those, logouts the management service did not confirm.",
            load(m.session_end_failures));
    counter("webconfigd_mgmt_api_calls_total",
            "Requests forwarded to the management API through the plug-in.",
            load(m.mgmt_calls_total));
    counter("webconfigd_mgmt_api_failures_total",
            "Forwarded requests answered with an error or with nothing.",
            load(m.mgmt_failures_total));
    prom::header(out, "webconfigd_mgmt_api_call_duration_seconds", "histogram",
                 "Time the plug-in took to answer a forwarded request.");
    m.mgmt_latency.render(out, "webconfigd_mgmt_api_call_duration_seconds");

    const hv::Metrics s = hv::metrics();
    const uint64_t replies =
        load(m.replies_total[0]) + load(m.replies_total[1]) + load(m.replies_total[2]);
    const uint64_t reply_bytes =
        load(m.reply_bytes_total[0]) + load(m.reply_bytes_total[1]) + load(m.reply_bytes_total[2]);
    counter("webconfigd_channel_writes_total",
            "Writes to channels of this process (replies, events, publisher greetings).", s.writes);
    counter("webconfigd_channel_bytes_written_total",
            "Bytes written to channels of this process (replies, events, publisher greetings).",
            s.bytes_written);
    counter("webconfigd_channel_sends_total",
            "System calls that handed socket channels' output to the kernel; one call carries "
            "what many writes queued.",
            s.sends);
    counter("webconfigd_events_written_total",
            "Writes to channels other than the host's replies: events to clients and the "
            "publishers' greetings.",
            s.writes > replies ? s.writes - replies : 0);
    counter("webconfigd_event_bytes_written_total",
            "Bytes of the writes counted by webconfigd_events_written_total.",
            s.bytes_written > reply_bytes ? s.bytes_written - reply_bytes : 0);
    counter("webconfigd_clients_closed_output_limit_total",
            "Connections closed because their pending output passed the output limit.",
            s.closed_over_limit + load(m.ws_closed_over_limit));
    counter("webconfigd_websocket_messages_written_total", "WebSocket text messages written.",
            load(m.ws_messages_written));
    counter("webconfigd_websocket_bytes_written_total", "Bytes of WebSocket messages written.",
            load(m.ws_bytes_written));
    counter("webconfigd_websocket_idle_closed_total",
            "WebSocket clients closed because they stopped answering pings.",
            load(m.ws_idle_closed));
    counter("webconfigd_websocket_messages_not_utf8_total",
            "Messages for WebSocket clients not sent because they are not valid UTF-8.",
            load(m.ws_messages_not_utf8));
    prom::header(out, "webconfigd_http_refused_total", "counter",
                 "HTTP requests refused: a Host that is not this server's, or a WebSocket "
                 "upgrade from another site's page.");
    prom::sample(out, "webconfigd_http_refused_total", prom::label("reason", "host"),
                 load(m.http_refused_host));
    prom::sample(out, "webconfigd_http_refused_total", prom::label("reason", "origin"),
                 load(m.http_refused_origin));
    prom::sample(out, "webconfigd_http_refused_total", prom::label("reason", "duplicate_header"),
                 load(m.http_refused_duplicate));
    prom::header(out, "webconfigd_http_connections_closed_total", "counter",
                 "HTTP connections refused or closed by the connection limits: refused (503), "
                 "closed to make room for a new one, request not whole in time, WebSocket not "
                 "logged in in time.");
    prom::sample(out, "webconfigd_http_connections_closed_total", prom::label("reason", "refused"),
                 load(m.http_cap_refused));
    prom::sample(out, "webconfigd_http_connections_closed_total",
                 prom::label("reason", "made_room"), load(m.http_room_made));
    prom::sample(out, "webconfigd_http_connections_closed_total",
                 prom::label("reason", "request_timeout"), load(m.http_request_timeouts));
    prom::sample(out, "webconfigd_http_connections_closed_total",
                 prom::label("reason", "login_timeout"), load(m.ws_login_timeouts));

    prom::header(out, "webconfigd_client_bytes_received_total", "counter",
                 "Bytes received from socket clients.");
    if (f.unix_bytes_received)
        prom::sample(out, "webconfigd_client_bytes_received_total",
                     prom::label("transport", "unix"), *f.unix_bytes_received);
    if (f.tcp_bytes_received)
        prom::sample(out, "webconfigd_client_bytes_received_total", prom::label("transport", "tcp"),
                     *f.tcp_bytes_received);
    // Every server of the process, the plug-in's publisher sockets among
    // them, by what it listens on.
    const std::vector<hv::ServerMetricsEntry> servers = hv::server_metrics();
    prom::header(out, "webconfigd_server_connections_total", "counter",
                 "Connections accepted, per listening socket of the process.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_connections_total",
                     prom::label("address", srv.address), srv.metrics.connections_accepted);
    prom::header(out, "webconfigd_server_messages_received_total", "counter",
                 "Messages received (framed packages; on the plug-in's maep and mgr-api sockets "
                 "the records and messages it frames; reads elsewhere without framing), per "
                 "listening socket.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_messages_received_total",
                     prom::label("address", srv.address), srv.metrics.messages_received);
    prom::header(out, "webconfigd_server_bytes_received_total", "counter",
                 "Bytes received, per listening socket.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_bytes_received_total",
                     prom::label("address", srv.address), srv.metrics.bytes_received);
    return out;
}

}  // namespace webconfigd
