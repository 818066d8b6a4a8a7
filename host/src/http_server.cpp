#include "http_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http_admission.h"
#include "http_session.h"
#include "log.h"
#include "peer_uid.h"
#include "ws_session.h"

namespace webconfigd {

http_server::http_server(options opts, client_hub& hub, host_metrics& metrics,
                         std::function<std::string()> metrics_text)
    : opts_(std::move(opts)),
      hub_(hub),
      metrics_(metrics),
      metrics_text_(std::move(metrics_text)),
      acceptor_(net::make_strand(ioc_)),
      accept_retry_(acceptor_.get_executor()) {}

http_server::~http_server() {
    stop();
}

bool http_server::listen(std::string& error) {
    beast::error_code ec;
    const auto address = net::ip::make_address(opts_.address, ec);
    if (ec) {
        error = "bad HTTP address '" + opts_.address + "': " + ec.message();
        return false;
    }
    if (!address.is_loopback()) {
        error = "the HTTP server serves loopback addresses only (got " + opts_.address + ")";
        return false;
    }
    const tcp::endpoint ep{address, opts_.port};
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen for HTTP on " + opts_.address + ":" + std::to_string(opts_.port) +
                ": " + ec.message();
        return false;
    }
    bound_port_ = acceptor_.local_endpoint(ec).port();
    policy_.listen_address = address.to_string();
    policy_.port = bound_port_;
    policy_.allowed_hosts = opts_.allowed_hosts;
    policy_.allowed_origins = opts_.allowed_origins;
    return true;
}

void http_server::start() {
    // The accept is queued before the threads start, since run() returns at once when there is no
    // work.
    do_accept();
    // A thread count of 0 or less still gives one thread.
    const int n = opts_.threads > 0 ? opts_.threads : 1;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

namespace {
// How long accepting pauses after a failure that is not the peer's (out of
// descriptors or memory), as the client socket server does.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string make_refusal() {
    const std::string body = "too many connections; try again later\n";
    return std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") + kServerName +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
}
}  // namespace

void http_server::do_accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) return on_accept_failed(ec);
        if (accept_failures_.in_run()) {
            const uint64_t left_out = accept_failures_.ended();
            HOST_LOG_INFO("HTTP accept works again (%llu failures since the last line)",
                          static_cast<unsigned long long>(left_out));
        }
        std::string peer = http_peer_key(s);
        if (admit(peer))
            start_http_session(std::move(s), *this, std::move(peer));
        else
            refuse(std::move(s));
        do_accept();
    });
}

void http_server::on_accept_failed(const beast::error_code& ec) {
    // A connection that its peer gave up before it was taken is no reason
    // to wait; anything else (descriptors or memory ran out) would fail
    // again at once, so accepting pauses.
    const bool peer_gone = ec == net::error::connection_aborted || ec == net::error::interrupted ||
                           ec == beast::error_code(EPROTO, beast::system_category());
    uint64_t left_out = 0;
    if (accept_failures_.occurred(std::chrono::steady_clock::now(), left_out)) {
        HOST_LOG_ERROR("HTTP accept failed: %s; %s (%llu more since the last line)",
                       ec.message().c_str(),
                       peer_gone ? "accepting the next" : "retrying in 100 ms",
                       static_cast<unsigned long long>(left_out));
    }
    if (peer_gone) return do_accept();
    accept_retry_.expires_after(kAcceptRetry);
    accept_retry_.async_wait([this](const beast::error_code& wait_ec) {
        if (!wait_ec && acceptor_.is_open()) do_accept();
    });
}

bool http_server::admit(const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    http_admission::options o;
    o.max_connections = opts_.max_connections;
    o.max_per_peer = opts_.max_per_peer;
    o.reserved = opts_.max_connections / 8;
    std::vector<http_admission::open_conn> open;
    std::vector<uint64_t> ids;
    std::vector<std::shared_ptr<slot>> holders;
    {
        cp::lock_guard lock(places_mutex_);
        open.reserve(places_.size());
        for (const auto& [id, p] : places_) {
            auto h = p.holder.lock();
            open.push_back({p.peer, p.since, h && h->logged_in()});
            ids.push_back(id);
            holders.push_back(std::move(h));
        }
    }
    const auto v = http_admission::decide(o, open, peer);
    using verdict = http_admission::verdict;
    if (v.what == verdict::refuse_peer || v.what == verdict::refuse_full) {
        host_metrics::add(metrics_.http_cap_refused);
        uint64_t left_out = 0;
        if (refusals_.occurred(now, left_out)) {
            if (v.what == verdict::refuse_peer)
                HOST_LOG_WARN(
                    "HTTP connection refused: %s holds %zu, the limit per peer is %zu "
                    "(--max-http-connections-per-peer); %llu more refused since the last line",
                    peer.c_str(), o.max_per_peer, o.max_per_peer,
                    static_cast<unsigned long long>(left_out));
            else
                HOST_LOG_WARN(
                    "HTTP connection refused: %zu open, the limit is %zu "
                    "(--max-http-connections); %llu more refused since the last line",
                    open.size(), opts_.max_connections, static_cast<unsigned long long>(left_out));
        }
        return false;
    }
    if (v.what == verdict::admit_in_place) {
        host_metrics::add(metrics_.http_room_made);
        uint64_t left_out = 0;
        if (room_made_.occurred(now, left_out))
            HOST_LOG_WARN(
                "HTTP connection of %s closed after %lld ms without a login, to make room for "
                "one of %s (%zu open); %llu more since the last line",
                open[v.victim].peer.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           now - open[v.victim].since)
                                           .count()),
                peer.c_str(), open.size(), static_cast<unsigned long long>(left_out));
        give_back(ids[v.victim]);
        if (holders[v.victim]) holders[v.victim]->make_room();
    }
    return true;
}

uint64_t http_server::take_place(const std::string& peer,
                                 std::chrono::steady_clock::time_point since,
                                 std::weak_ptr<slot> holder) {
    cp::lock_guard lock(places_mutex_);
    const uint64_t id = next_place_++;
    places_.emplace(id, place{peer, since, std::move(holder)});
    return id;
}

void http_server::hand_on(uint64_t id, std::weak_ptr<slot> holder) {
    cp::lock_guard lock(places_mutex_);
    const auto it = places_.find(id);
    if (it != places_.end()) it->second.holder = std::move(holder);
}

void http_server::give_back(uint64_t id) {
    cp::lock_guard lock(places_mutex_);
    places_.erase(id);
}

void http_server::refuse(tcp::socket&& socket) {
    static const std::string answer = make_refusal();
    // Never wait on this socket: one non-blocking write, whatever the peer
    // sent already is read away so that the close is an orderly one.
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    for (int i = 0; i < 16 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
    socket.close(ec);
}

void http_server::track(const std::shared_ptr<ws_session>& s) {
    cp::lock_guard lock(sessions_mutex_);
    sessions_[s.get()] = s;
}

void http_server::untrack(ws_session* s) {
    cp::lock_guard lock(sessions_mutex_);
    sessions_.erase(s);
    if (sessions_.empty()) sessions_gone_.notify_all();
}

void http_server::stop() {
    if (stopped_) return;
    stopped_ = true;
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
    });
    std::vector<std::shared_ptr<ws_session>> live;
    {
        cp::lock_guard lock(sessions_mutex_);
        for (auto& entry : sessions_)
            if (auto s = entry.second.lock()) live.push_back(s);
    }
    for (auto& s : live) net::post(s->executor(), [s] { s->abort(); });
    live.clear();
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        cp::unique_lock lock(sessions_mutex_);
        while (!sessions_.empty()) {
            if (sessions_gone_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
        }
    }
    // HTTP keep-alive connections would hold the threads for their read
    // timeout; what is left after the WebSocket clients are gone is stopped.
    if (!threads_.empty()) {
        net::post(ioc_, [this] { ioc_.stop(); });
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace webconfigd
