/*
 * Builds the host process from its parts, takes it down again and renders its figures as
 * Prometheus text. start() loads the plug-in, creates metrics, pool and hub, binds the servers,
 * runs the plug-in's start-up on the event loop and only then lets clients in. A failure after the
 * hub exists goes through stop(), which therefore copes with a daemon that is only partly built.
 * metrics_text() reads counters that the hub, the servers and the hv library update meanwhile, so
 * its figures are no snapshot of a single moment.
 */
#include "daemon.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>

#include "client_hub.h"
#include "http_server.h"
#include "hv/stats.h"
#include "iplugin.h"
#include "log.h"
#include "metrics.h"
#include "plugin_library.h"
#include "socket_listener.h"
#include "worker_pool.h"

namespace webconfigd {

daemon::daemon(daemon_options opts) : opts_(std::move(opts)) {}

// Stopping here makes sure that the plug-in is destroyed while library_ still exists; members are
// released only after this body.
daemon::~daemon() {
    stop();
}

// -1 stands for a server that was not created; the ready file shows the same value.
int daemon::http_port() const {
    return http_ ? http_->port() : -1;
}
int daemon::tcp_port() const {
    return tcp_listener_ ? tcp_listener_->port() : -1;
}

bool daemon::start(std::string& error) {
    library_ = plugin_library::open(opts_.plugin, error);
    if (!library_) return false;
    plugin_ = library_->create(error);
    if (!plugin_) return false;
    HOST_LOG_INFO("plug-in %s loaded", opts_.plugin.c_str());

    metrics_ = std::make_unique<host_metrics>();
    pool_ = std::make_unique<worker_pool>(static_cast<size_t>(opts_.workers));
    // The pool and the hub exist before any server, because the servers take the hub by reference
    // and feed requests into it.
    client_hub::options hub_opts;
    hub_opts.max_pending = opts_.max_pending;
    hub_ = std::make_unique<client_hub>(*plugin_, *pool_, *metrics_, hub_opts);

    // Each step runs only while ok holds, so `error` keeps the message of the first failure and
    // one stop() below cleans up for all of them.
    bool ok = true;
    if (!opts_.socket.empty()) {
        unix_listener_ =
            std::make_unique<socket_listener>(*hub_, transport::unix_socket, opts_.io_threads);
        ok = unix_listener_->listen_unix(opts_.socket, error);
    }
    // A negative port turns the TCP listener off; 0 still creates one.
    if (ok && opts_.tcp_port >= 0) {
        tcp_listener_ = std::make_unique<socket_listener>(*hub_, transport::tcp, opts_.io_threads);
        ok = tcp_listener_->listen_tcp(opts_.tcp_port, error);
    }
    if (ok && opts_.http) {
        http_server::options h;
        h.address = opts_.http_address;
        h.port = opts_.http_port;
        h.www_root = opts_.www;
        h.ws_idle_timeout = opts_.ws_idle_timeout;
        // The callback holds `this` and builds the text anew for each request to /metrics. It
        // stays valid because the daemon can be neither copied nor moved and stop() ends the HTTP
        // threads.
        http_ =
            std::make_unique<http_server>(h, *hub_, *metrics_, [this] { return metrics_text(); });
        ok = http_->listen(error);
    }
    // Checked even when HTTP is off; an empty setting means that no folder is wanted.
    if (ok && !opts_.www.empty() && !std::filesystem::is_directory(opts_.www)) {
        error = "--www " + opts_.www + " is not a folder";
        ok = false;
    }
    if (!ok) {
        stop();
        return false;
    }

    // The loop object exists from here on but does not run yet, so init() can register its work
    // before any callback fires.
    loop_thread_ = std::make_unique<hv::EventLoopThread>();
    const auto loop = loop_thread_->loop();
    if (!plugin_->init(loop)) {
        error = "init() of plug-in " + opts_.plugin + " failed";
        initialised_ = true;
        stop();
        return false;
    }
    initialised_ = true;
    // A local copy of the pointer keeps the callback independent of the daemon's members.
    iplugin* p = plugin_;
    loop_thread_->start(true);
    // The daemon is ready once the plug-in's start callback has run on the
    // loop: a stop that came sooner would drop it from the loop's queue.
    auto started = std::make_shared<std::promise<void>>();
    // The promise is shared because the callable must be copyable, which a promise is not, and
    // because it has to live until set_value() has returned on the loop thread, even if this
    // thread has moved on by then.
    std::future<void> loop_started = started->get_future();
    loop->runInLoop([p, started] {
        p->after_loop_start_clbck();
        started->set_value();
    });
    loop_started.wait();

    // Clients are served only now that the plug-in has finished its start callback. The HTTP
    // socket has been listening since listen(), so connections made in the meantime wait in the
    // kernel's backlog.
    if (unix_listener_) unix_listener_->start();
    if (tcp_listener_) tcp_listener_->start();
    if (http_) http_->start();
    // From here on stop() removes the ready file. A start that failed earlier leaves alone a file
    // that it did not write.
    running_ = true;
    if (unix_listener_) HOST_LOG_INFO("serving clients on %s", opts_.socket.c_str());
    if (tcp_listener_) HOST_LOG_INFO("serving clients on 127.0.0.1:%d", tcp_port());
    if (http_)
        HOST_LOG_INFO("HTTP on http://%s:%d/ (WebSocket /ws, figures /metrics)",
                      opts_.http_address.c_str(), http_port());
    // Written last, so that whoever waits for the file finds the servers already started.
    write_ready_file();
    return true;
}

void daemon::stop() {
    // The order runs from the sources of work to its users. New requests are dropped first, then
    // the connections end, then the pool and the loop stop; both can run plug-in code, so the
    // plug-in may be destroyed only after them. The null checks serve a start that broke off
    // early.
    if (hub_) hub_->stop();
    if (unix_listener_) unix_listener_->stop();
    if (tcp_listener_) tcp_listener_->stop();
    if (http_) http_->stop();
    if (pool_) pool_->stop();
    if (loop_thread_) loop_thread_->stop(true);
    if (plugin_) {
        library_->destroy(plugin_);
        // Clearing the pointer makes a second stop() skip the destruction, and metrics_text() then
        // reports 0 subscribed clients.
        plugin_ = nullptr;
        HOST_LOG_INFO("plug-in unloaded");
    }
    if (running_ && !opts_.ready_file.empty()) ::unlink(opts_.ready_file.c_str());
    running_ = false;
}

void daemon::write_ready_file() const {
    if (opts_.ready_file.empty()) return;
    // The text goes to a neighbouring name first and is then renamed. Within one folder rename()
    // replaces the target in one step, so a reader never meets a half-written file.
    const std::string tmp = opts_.ready_file + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename. With TCP turned
        // off the file holds the line "tcp=-1".
        std::ofstream out(tmp, std::ios::trunc);
        out << "pid=" << ::getpid() << "\n";
        out << "http=" << http_port() << "\n";
        out << "tcp=" << tcp_port() << "\n";
        out << "socket=" << opts_.socket << "\n";
        // A failure is logged and the rename skipped; the daemon itself goes on running.
        if (!out) {
            HOST_LOG_ERROR("cannot write %s", tmp.c_str());
            return;
        }
    }
    std::rename(tmp.c_str(), opts_.ready_file.c_str());
}

std::string daemon::metrics_text() const {
    std::string out;
    // A starting capacity that saves reallocations, not a limit.
    out.reserve(4096);
    const host_metrics& m = *metrics_;
    auto per_transport = [&](const char* name, const char* type, const char* help,
                             const auto& arr) {
        prom::header(out, name, type, help);
        for (size_t i = 0; i < kTransportCount; ++i) {
            // The index is the transport's enum value, the same one the hub counts under. A
            // negative gauge is shown as 0, since -1 cast to uint64_t would read
            // 18446744073709551615.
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

    per_transport("webconfigd_clients_connected", "gauge", "Client connections now open.",
                  m.connected);
    // plugin_ is null once stop() has destroyed the plug-in.
    gauge("webconfigd_clients_subscribed", "Client channels subscribed to events.",
          plugin_ ? plugin_->channel_count() : 0);
    per_transport("webconfigd_connections_total", "counter", "Client connections accepted.",
                  m.connections_total);
    per_transport("webconfigd_requests_total", "counter", "Requests received.", m.requests_total);
    per_transport("webconfigd_replies_total", "counter", "Replies written to clients.",
                  m.replies_total);
    per_transport("webconfigd_reply_bytes_total", "counter",
                  "Bytes of replies written to clients, delimiters included.", m.reply_bytes_total);
    // The header is written once for the four samples, because the text format allows a metric
    // name only one TYPE line.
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
    counter("webconfigd_mgmt_api_calls_total",
            "Requests forwarded to the management API through the plug-in.",
            load(m.mgmt_calls_total));
    // These are a subset of the calls above: the hub adds to both in the same place and leaves
    // subscribe, unsubscribe and malformed requests out of both.
    counter("webconfigd_mgmt_api_failures_total",
            "Forwarded requests answered with an error or with nothing.",
            load(m.mgmt_failures_total));
    prom::header(out, "webconfigd_mgmt_api_call_duration_seconds", "histogram",
                 "Time the plug-in took to answer a forwarded request.");
    m.mgmt_latency.render(out, "webconfigd_mgmt_api_call_duration_seconds");

    const hv::Stats s = hv::stats();
    // The transports are summed by index, so a new one has to be added to both sums or its replies
    // would show up as events.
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
    // Replies are counted before they are written and read here after the channel totals, so they
    // can be ahead: with 10 writes and 11 replies the result is 0, not a wrapped-around huge
    // number. The byte figure below is guarded the same way.
    counter("webconfigd_events_written_total",
            "Writes to channels other than the host's replies: events to clients and the "
            "publishers' greetings.",
            s.writes > replies ? s.writes - replies : 0);
    counter("webconfigd_event_bytes_written_total",
            "Bytes of the writes counted by webconfigd_events_written_total.",
            s.bytes_written > reply_bytes ? s.bytes_written - reply_bytes : 0);
    // Two separate limits feed this figure: the hv library's for socket channels and the one
    // ws_session::write applies to WebSocket clients.
    counter("webconfigd_clients_closed_output_limit_total",
            "Connections closed because their pending output passed the output limit.",
            s.closed_over_limit + load(m.ws_output_limit_closed));
    counter("webconfigd_websocket_messages_written_total", "WebSocket text messages written.",
            load(m.ws_messages_written));
    counter("webconfigd_websocket_bytes_written_total", "Bytes of WebSocket messages written.",
            load(m.ws_bytes_written));
    counter("webconfigd_websocket_idle_closed_total",
            "WebSocket clients closed because they stopped answering pings.",
            load(m.ws_idle_closed));

    prom::header(out, "webconfigd_client_bytes_received_total", "counter",
                 "Bytes received from socket clients.");
    // A listener that was not configured gets no sample, rather than a sample of 0.
    if (unix_listener_)
        prom::sample(out, "webconfigd_client_bytes_received_total",
                     prom::label("transport", "unix"), unix_listener_->counters().bytes_received);
    if (tcp_listener_)
        prom::sample(out, "webconfigd_client_bytes_received_total", prom::label("transport", "tcp"),
                     tcp_listener_->counters().bytes_received);
    // Every server of the process, the plug-in's publisher sockets among
    // them, by what it listens on.
    const std::vector<hv::ServerStats> servers = hv::server_stats();
    // The three groups below loop over the same copy, so they list the same addresses. They are
    // separate loops because the format wants the samples of one metric to stand together.
    prom::header(out, "webconfigd_server_connections_total", "counter",
                 "Connections accepted, per listening socket of the process.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_connections_total", prom::label("address", srv.address),
                     srv.counters.connections_accepted);
    prom::header(out, "webconfigd_server_messages_received_total", "counter",
                 "Messages received (framed packages, or reads without framing), per listening "
                 "socket.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_messages_received_total",
                     prom::label("address", srv.address), srv.counters.messages_received);
    prom::header(out, "webconfigd_server_bytes_received_total", "counter",
                 "Bytes received, per listening socket.");
    for (const auto& srv : servers)
        prom::sample(out, "webconfigd_server_bytes_received_total",
                     prom::label("address", srv.address), srv.counters.bytes_received);
    return out;
}

}  // namespace webconfigd
