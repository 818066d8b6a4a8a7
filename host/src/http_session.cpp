#include "http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "log.h"
#include "static_files.h"
#include "web_origin.h"
#include "ws_session.h"

namespace webconfigd {

namespace {

constexpr size_t kHttpBodyLimit = 64 * 1024;
// For writing one answer (a slow reader cannot hold the connection longer).
constexpr std::chrono::seconds kHttpWriteTimeout{30};

std::string_view view(beast::string_view s) {
    return std::string_view(s.data(), s.size());
}

const char kNoConsolePage[] =
    "<!doctype html><meta charset=utf-8><title>webconfigd</title>"
    "<p>webconfigd is running. No console folder is served (start it with --www DIR).</p>"
    "<p>WebSocket endpoint: <code>/ws</code>; figures: <a href=\"/metrics\">/metrics</a>.</p>\n";

class http_session : public http_server::slot, public std::enable_shared_from_this<http_session> {
  public:
    http_session(tcp::socket&& socket, http_server& server, std::string peer)
        : stream_(std::move(socket)), server_(server), peer_(std::move(peer)) {}
    ~http_session() override {
        if (place_) server_.give_back(place_);
    }
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    void run() {
        place_ = server_.take_place(peer_, std::chrono::steady_clock::now(), weak_from_this());
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&http_session::do_read, shared_from_this()));
    }

    // http_server::slot
    bool logged_in() const override { return false; }
    void make_room() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.socket().close(ec);
        });
    }

  private:
    // The client's address, for the log lines of refused requests.
    std::string peer_text() {
        beast::error_code ec;
        const auto ep = stream_.socket().remote_endpoint(ec);
        if (ec) return "an unknown peer";
        return ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    void do_read() {
        parser_.emplace();
        parser_->body_limit(kHttpBodyLimit);
        // The whole request, head and body, within the header timeout: a
        // request trickled in byte by byte cannot hold its place.
        stream_.expires_after(server_.opts().header_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&http_session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, size_t) {
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec == beast::error::timeout) {
            host_metrics::add(server_.metrics().http_request_timeouts);
            HOST_LOG_DEBUG("HTTP client %s: no whole request within %lld s; closed", peer_.c_str(),
                           static_cast<long long>(server_.opts().header_timeout.count()));
            return;
        }
        if (ec) return;
        auto req = parser_->release();
        // One Host and at most one Origin: with two, the checks below and a
        // proxy or browser in front could each read another one.
        if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
            host_metrics::add(server_.metrics().http_refused_duplicate);
            HOST_LOG_INFO("HTTP request from %s refused: more than one %s header", peer_.c_str(),
                          req.count(http::field::host) > 1 ? "Host" : "Origin");
            return send(text_response(req, http::status::bad_request,
                                      "more than one Host or Origin header\n"));
        }
        // Requests for another site's name (DNS rebinding) are refused
        // before anything else looks at them.
        const auto host_field = req.find(http::field::host);
        const std::optional<std::string_view> host =
            host_field == req.end() ? std::nullopt
                                    : std::optional<std::string_view>(view(host_field->value()));
        switch (check_host(server_.policy(), host)) {
            case host_verdict::ok:
                break;
            case host_verdict::malformed:
                host_metrics::add(server_.metrics().http_refused_host);
                HOST_LOG_INFO("HTTP request from %s without a valid Host refused (400)",
                              peer_text().c_str());
                return send(text_response(req, http::status::bad_request,
                                          "missing or malformed Host header\n"));
            case host_verdict::foreign:
                host_metrics::add(server_.metrics().http_refused_host);
                HOST_LOG_INFO("HTTP request from %s for host '%.100s' refused (421)",
                              peer_text().c_str(), std::string(*host).c_str());
                return send(text_response(req, http::status::misdirected_request,
                                          "this server does not answer for that host name (see "
                                          "webconfigd --allow-host)\n"));
        }
        if (websocket::is_upgrade(req)) {
            const auto path = request_path(std::string(req.target()));
            const auto origin_field = req.find(http::field::origin);
            if (origin_field != req.end() &&
                !origin_allowed(server_.policy(), view(origin_field->value()), *host)) {
                host_metrics::add(server_.metrics().http_refused_origin);
                HOST_LOG_INFO("websocket upgrade from %s with origin '%.100s' refused (403)",
                              peer_text().c_str(), std::string(origin_field->value()).c_str());
                return send(text_response(req, http::status::forbidden,
                                          "WebSocket connections from this origin are not "
                                          "allowed (see webconfigd --allow-origin)\n"));
            }
            if (path && *path == "/ws") {
                const uint64_t place = place_;
                place_ = 0;  // the WebSocket client holds it from now on
                stream_.expires_never();
                std::make_shared<ws_session>(stream_.release_socket(), server_, place)->run(req);
                return;
            }
            return send(text_response(req, http::status::not_found,
                                      "no WebSocket endpoint here; use /ws\n"));
        }
        send(handle(req));
    }

    using response = http::response<http::string_body>;

    static response text_response(const http::request<http::string_body>& req, http::status st,
                                  std::string body,
                                  const char* type = "text/plain; charset=utf-8") {
        response res{st, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, type);
        // A refused Host is not echoed into the policy.
        const auto host = req.find(http::field::host);
        const bool own_host = st != http::status::bad_request &&
                              st != http::status::misdirected_request && host != req.end();
        const auto path = request_path(std::string(req.target()));
        res.set("Content-Security-Policy",
                content_security_policy(own_host ? view(host->value()) : std::string_view(),
                                        path ? std::string_view(*path) : std::string_view()));
        res.set(http::field::x_frame_options, "DENY");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    response handle(const http::request<http::string_body>& req) {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = text_response(req, http::status::method_not_allowed, "only GET and HEAD\n");
            res.set(http::field::allow, "GET, HEAD");
            return finish_head(req, std::move(res));
        }
        const auto path = request_path(std::string(req.target()));
        if (!path)
            return finish_head(req, text_response(req, http::status::bad_request, "bad path\n"));
        if (*path == "/metrics") {
            return finish_head(req, text_response(req, http::status::ok, server_.metrics_text(),
                                                  "text/plain; version=0.0.4; charset=utf-8"));
        }
        if (*path == "/healthz" && server_.opts().health) {
            const auto [healthy, body] = server_.opts().health();
            auto res =
                text_response(req, healthy ? http::status::ok : http::status::service_unavailable,
                              body + "\n", "application/json");
            res.set(http::field::cache_control, "no-store");
            return finish_head(req, std::move(res));
        }
        if (*path == "/ws") {
            return finish_head(req, text_response(req, http::status::upgrade_required,
                                                  "connect with a WebSocket client\n"));
        }
        const std::string& root = server_.opts().www_root;
        if (root.empty()) {
            if (*path == "/" || *path == "/index.html")
                return finish_head(req, text_response(req, http::status::ok, kNoConsolePage,
                                                      "text/html; charset=utf-8"));
            return finish_head(req, text_response(req, http::status::not_found, "not found\n"));
        }
        // Only what a page loads: never package files, tests or dot files.
        const auto file = console_file(*path) ? resolve_static(root, *path) : std::nullopt;
        if (!file)
            return finish_head(req, text_response(req, http::status::not_found, "not found\n"));
        std::ifstream in(*file, std::ios::binary);
        if (!in)
            return finish_head(req, text_response(req, http::status::not_found, "not found\n"));
        std::ostringstream body;
        body << in.rdbuf();
        auto res = text_response(req, http::status::ok, body.str(), mime_type(*file));
        res.set(http::field::cache_control, "no-cache");
        return finish_head(req, std::move(res));
    }

    static response finish_head(const http::request<http::string_body>& req, response res) {
        if (req.method() == http::verb::head) {
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        return res;
    }

    void send(response res) {
        auto sp = std::make_shared<response>(std::move(res));
        const bool close = sp->need_eof();
        stream_.expires_after(kHttpWriteTimeout);
        http::async_write(stream_, *sp,
                          [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
                              if (ec) return;
                              if (close) return self->shutdown();
                              self->do_read();
                          });
    }

    void shutdown() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    http_server& server_;
    const std::string peer_;
    uint64_t place_ = 0;  // in the server's cap; 0 once handed on
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void start_http_session(tcp::socket&& socket, http_server& server, std::string peer) {
    std::make_shared<http_session>(std::move(socket), server, std::move(peer))->run();
}

}  // namespace webconfigd
