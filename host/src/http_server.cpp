#include "http_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http_session.h"
#include "log.h"
#include "ws_session.h"

namespace webconfigd {

http_server::http_server(options opts, client_hub& hub, host_metrics& metrics,
                         std::function<std::string()> metrics_text)
    : opts_(std::move(opts)),
      hub_(hub),
      metrics_(metrics),
      metrics_text_(std::move(metrics_text)),
      acceptor_(net::make_strand(ioc_)) {}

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
    do_accept();
    const int n = opts_.threads > 0 ? opts_.threads : 1;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void http_server::do_accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            HOST_LOG_ERROR("HTTP accept failed: %s", ec.message().c_str());
        } else {
            start_http_session(std::move(s), *this);
        }
        if (acceptor_.is_open()) do_accept();
    });
}

void http_server::track(const std::shared_ptr<ws_session>& s) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_[s.get()] = s;
}

void http_server::untrack(ws_session* s) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_.erase(s);
    if (sessions_.empty()) sessions_gone_.notify_all();
}

void http_server::stop() {
    if (stopped_) return;
    stopped_ = true;
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<ws_session>> live;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (auto& entry : sessions_)
            if (auto s = entry.second.lock()) live.push_back(s);
    }
    for (auto& s : live) net::post(s->executor(), [s] { s->abort(); });
    live.clear();
    {
        std::unique_lock<std::mutex> lock(sessions_mutex_);
        sessions_gone_.wait_for(lock, std::chrono::seconds(2),
                                [this] { return sessions_.empty(); });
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
