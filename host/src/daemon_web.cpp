// webconfigd's HTTP/WebSocket side (console files, /ws, /metrics) and the
// metrics it serves; built on the project's own event layer only.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "client_hub.h"
#include "daemon.h"
#include "health.h"
#include "http_admission.h"
#include "http_server.h"
#include "hv/Channel.h"
#include "hv/OutputTotal.h"
#include "hv/metrics.h"
#include "iplugin.h"
#include "log.h"
#include "memory_return.h"
#include "metrics.h"
#include "socket_listener.h"

namespace webconfigd {

namespace {
// The HTTP cap checked against the descriptor limit: the soft limit is
// raised (up to the hard one) to make room for it, and where that is not
// enough the cap is lowered, with a line that says so.
size_t fit_descriptor_limit(size_t cap) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return cap;
    const rlim_t want = static_cast<rlim_t>(cap + http_admission::kOtherDescriptors);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    const size_t fits =
        http_admission::cap_for_descriptors(cap, r.rlim_cur, r.rlim_cur == RLIM_INFINITY);
    if (fits < cap)
        HOST_LOG_WARN(
            "--max-http-connections %zu: the descriptor limit (ulimit -n %llu) leaves room "
            "for %zu, with %zu kept for the client sockets and the plug-in; the cap is %zu "
            "(raise the limit, e.g. LimitNOFILE= in the service unit)",
            cap, static_cast<unsigned long long>(r.rlim_cur), fits,
            http_admission::kOtherDescriptors, fits);
    return fits;
}

// Channels in the plug-in's registry, counted under its lock as the
// contract gives it. Any thread outside a registry walk.
size_t subscribed_channels(iplugin& plugin) {
    std::lock_guard<std::mutex> lock(plugin.channels_mutex);
    return plugin.channels.size();
}

// Past the ceiling: closes the open clients with the most output waiting,
// largest first, until what the process holds for its clients is at most
// `ceiling`. A client's own figure counts the shared frames it has queued,
// which others may hold as well; so after each close over limit the process total is
// read again: a client closed over its limit leaves it at once, with what it alone held.
// Any thread outside channel locks (see hv/OutputTotal.h).
void cut_largest(client_hub& hub, size_t ceiling) {
    const auto over = [ceiling] {
        return hv::pendingOutputTotal() > static_cast<int64_t>(ceiling);
    };
    if (!over()) return;
    std::vector<std::pair<size_t, std::shared_ptr<client_conn>>> waiting;
    for (auto& c : hub.open_conns()) {
        const size_t n = c->channel->isOpened() ? c->channel->writeBufsize() : 0;
        if (n > 0) waiting.emplace_back(n, std::move(c));
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& w : waiting) {
        if (!over()) break;
        w.second->channel->closeOverLimit(ceiling);
    }
}
}  // namespace

void daemon::arm_output_ceiling() {
    hv::setPendingOutputCeiling(opts_.max_output_total,
                                [hub = hub_.get()](size_t ceiling) { cut_largest(*hub, ceiling); });
    // A socket client closed over its own limit or at the ceiling leaves its
    // copies of the frames to the allocator: have it give them back, as
    // after a WebSocket client has been closed over its limit.
    hv::setClosedOverLimitHook([] { return_freed_memory(); });
}

void daemon::disarm_output_ceiling() {
    hv::setClosedOverLimitHook(nullptr);
    hv::setPendingOutputCeiling(0, nullptr);
}

void daemon::web_deleter::operator()(http_server* server) const {
    delete server;
}

bool daemon::listen_web(std::string& error) {
    http_server::options h;
    h.address = opts_.http_address;
    h.port = opts_.http_port;
    h.www_root = opts_.www;
    h.ws_idle_timeout = opts_.ws_idle_timeout;
    h.ws_output_limit = opts_.ws_output_limit;
    // The WebSocket clients' sending scales like the socket clients'.
    h.threads = opts_.io_threads;
    h.health = [this] {
        const auto v = health_->report();
        return std::make_pair(v.healthy, v.body);
    };
    h.allowed_hosts = opts_.allow_hosts;
    h.allowed_origins = opts_.allow_origins;
    h.max_connections = opts_.max_http_connections;
    h.max_per_peer = opts_.max_http_per_peer;
    h.header_timeout = opts_.http_header_timeout;
    h.ws_login_timeout = opts_.ws_login_timeout;
    h.max_connections = fit_descriptor_limit(h.max_connections);
    http_.reset(new http_server(h, *hub_, *metrics_, [this] { return metrics_text(); }));
    return http_->listen(error);
}

void daemon::serve_web() {
    if (!http_) return;
    http_->start();
    HOST_LOG_INFO("HTTP on http://%s:%d/ (WebSocket /ws, figures /metrics)",
                  opts_.http_address.c_str(), http_port());
}

void daemon::stop_web() {
    if (http_) http_->stop();
}

int daemon::http_port() const {
    return http_ ? http_->port() : -1;
}

std::string daemon::metrics_text() const {
    daemon_metrics f;
    f.clients_subscribed = plugin_ ? subscribed_channels(*plugin_) : 0;
    if (unix_listener_) f.unix_bytes_received = unix_listener_->server().metrics().bytes_received;
    if (tcp_listener_) f.tcp_bytes_received = tcp_listener_->server().metrics().bytes_received;
    return render_metrics(*metrics_, f);
}

}  // namespace webconfigd
