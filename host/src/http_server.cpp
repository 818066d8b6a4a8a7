/*
 * Serves the console's files, the figures and the WebSocket endpoint on a loopback address. An
 * accepted socket starts as an http_session, which answers requests one after another; an upgrade
 * to /ws moves the socket into a ws_session, which passes each message to the hub and sends what
 * the plug-in channel writes. Each connection has its own strand, so its handlers do not overlap
 * although several threads run the io_context. Only a ws_session's output queue is reached from
 * other threads, under its own mutex. stop() aborts the WebSocket sessions, waits briefly for them
 * to leave and then joins the threads.
 */
#include "http_server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include "hv/Channel.h"
#include "log.h"
#include "static_files.h"

namespace webconfigd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
constexpr const char* kServerName = "webconfigd";
// Limits the body of a plain HTTP request; WebSocket messages have the hub's limit instead.
constexpr size_t kHttpBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kHttpTimeout{30};

const char kNoConsolePage[] =
    "<!doctype html><meta charset=utf-8><title>webconfigd</title>"
    "<p>webconfigd is running. No console folder is served (start it with --www DIR).</p>"
    "<p>WebSocket endpoint: <code>/ws</code>; figures: <a href=\"/metrics\">/metrics</a>.</p>\n";
}  // namespace

// One WebSocket client: the transport of its plug-in channel.
class ws_session : public hv::ChannelTransport, public std::enable_shared_from_this<ws_session> {
  public:
    ws_session(tcp::socket&& socket, http_server& server)
        : ws_(std::move(socket)), server_(server) {
        // The address is read once, while the socket is surely connected, as it cannot be asked
        // for after closing. On an error peer_ stays empty. It does not change afterwards, so
        // peeraddr() needs no lock.
        beast::error_code ec;
        const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    ~ws_session() override = default;

    void run(http::request<http::string_body> req) {
        // Switches off the 30-second deadline left from the HTTP phase, which would otherwise cut
        // the connection; the WebSocket stream keeps its own timers.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = server_.opts().ws_idle_timeout;
        // Beast pings a silent client after half the idle timeout: with 60 s, a ping goes out
        // after 30 s and the connection ends if nothing at all has arrived by 60 s.
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
        // A longer message makes the read fail with message_too_big, which on_read() counts.
        // Messages carry no delimiter, so the limit applies to the bare text.
        ws_.read_message_max(kMaxRequestSize);
        // The http_session has already read the upgrade request, so it is handed over instead of
        // being awaited on the socket.
        ws_.async_accept(req,
                         beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
    }

    // hv::ChannelTransport: any thread.
    int write(const void* data, int size) override {
        // Turns the delimited byte stream of the channel into WebSocket messages without
        // delimiters. Writing "A", delimiter, "B" queues "A" and keeps "B"; a later "C" with a
        // delimiter queues "BC". A negative size is refused because the cast would make it
        // enormous.
        if (size < 0) return -1;
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (!open_.load()) return -1;
        const char* p = static_cast<const char*>(data);
        partial_.append(p, static_cast<size_t>(size));
        size_t start = 0;
        for (;;) {
            // The search covers bytes kept from earlier writes, so a delimiter split over two
            // calls is still found.
            const size_t at = partial_.find(kClientDelimiter, start, kClientDelimiterSize);
            if (at == std::string::npos) break;
            outq_.emplace_back(partial_, start, at - start);
            queued_bytes_ += at - start;
            start = at + kClientDelimiterSize;
        }
        partial_.erase(0, start);
        // Counts the messages not yet sent, the one being sent and the unfinished rest, so a
        // client that reads too slowly cannot make the memory grow without end.
        if (queued_bytes_ + partial_.size() > server_.opts().ws_output_limit) {
            host_metrics::add(server_.metrics().ws_output_limit_closed);
            HOST_LOG_ERROR("websocket client %s: more than %zu bytes waiting; closing it",
                           peer_.c_str(), server_.opts().ws_output_limit);
            open_.store(false);
            outq_.clear();
            queued_bytes_ = 0;
            // The caller may be on any thread while the socket belongs to the strand, so the abort
            // is posted there.
            net::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
            return -1;
        }
        // Only one write chain may run, since Beast allows a single async_write at a time. While
        // the flag is set, the running chain picks up the new messages by itself.
        if (!outq_.empty() && !write_scheduled_) {
            write_scheduled_ = true;
            net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_write(); });
        }
        return size;
    }

    void close() override {
        // Writes fail from this moment, before the closing handshake has even begun. Messages
        // still queued when do_close() runs are not sent.
        open_.store(false);
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_close(); });
    }
    std::string peeraddr() const override { return peer_; }
    bool isOpened() const override { return open_.load(); }

    // Drops the connection at once (server stop); on the session's strand.
    void abort() {
        // Closing the socket makes a pending read or write complete with an error; their handlers
        // then reach finish() again, which returns early.
        open_.store(false);
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        finish();
    }

    net::any_io_executor executor() { return ws_.get_executor(); }

  private:
    void on_accept(beast::error_code ec) {
        // The session was neither tracked nor opened at the hub, so there is nothing to undo; it
        // is freed with its last handler.
        if (ec) {
            HOST_LOG_DEBUG("websocket handshake with %s failed: %s", peer_.c_str(),
                           ec.message().c_str());
            return;
        }
        // The order counts: the session must be open before the channel can be written to, tracked
        // so that stop() can find it, and known to the hub before the first read can deliver a
        // request.
        open_.store(true);
        server_.track(shared_from_this());
        channel_ = std::make_shared<hv::SocketChannel>(
            std::static_pointer_cast<hv::ChannelTransport>(shared_from_this()));
        conn_ = server_.hub().open(channel_, transport::websocket);
        do_read();
    }

    void do_read() {
        // The handler holds a shared pointer, so the session lives as long as a read is pending.
        ws_.async_read(in_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, size_t) {
        if (ec) {
            // Only unusual endings are logged: a normal close and an operation cancelled by this
            // side pass silently.
            if (ec == websocket::error::message_too_big) {
                // Beast has already answered with close code 1009 (too big).
                host_metrics::add(server_.metrics().requests_oversize);
                HOST_LOG_ERROR("websocket client %s: message over %zu bytes; closed", peer_.c_str(),
                               kMaxRequestSize);
            } else if (ec == beast::error::timeout) {
                host_metrics::add(server_.metrics().ws_idle_closed);
                HOST_LOG_INFO("websocket client %s stopped answering pings; closed", peer_.c_str());
            } else if (ec != websocket::error::closed && ec != net::error::operation_aborted) {
                HOST_LOG_DEBUG("websocket client %s: %s", peer_.c_str(), ec.message().c_str());
            }
            finish();
            return;
        }
        std::string text = beast::buffers_to_string(in_.data());
        // Without this the next message would be appended to the one just handled.
        in_.consume(in_.size());
        // One message is one request. conn_ is null when abort() ran after the read had completed
        // but before this handler.
        if (conn_) server_.hub().request(conn_, std::move(text));
        // The next read does not wait for the reply; the hub's queue orders the requests and
        // limits how many may wait.
        do_read();
    }

    void do_write() {
        {
            std::lock_guard<std::mutex> lock(out_mutex_);
            if (outq_.empty() || closing_) {
                // Cleared under the same lock as the test for an empty queue. Otherwise write()
                // could add a message in between, see the flag still set and leave that message
                // unsent.
                write_scheduled_ = false;
                return;
            }
            // The buffer given to async_write does not own its bytes, so the text stays in
            // current_ until on_write().
            current_ = std::move(outq_.front());
            outq_.pop_front();
        }
        ws_.text(true);
        ws_.async_write(net::buffer(current_),
                        beast::bind_front_handler(&ws_session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(out_mutex_);
            // write() may have reset the count to 0 while this message was under way; the minimum
            // then subtracts 0 instead of wrapping around.
            queued_bytes_ -= std::min(queued_bytes_, current_.size());
        }
        if (ec) {
            {
                std::lock_guard<std::mutex> lock(out_mutex_);
                write_scheduled_ = false;
            }
            abort();
            return;
        }
        host_metrics::add(server_.metrics().ws_messages_written);
        host_metrics::add(server_.metrics().ws_bytes_written, bytes);
        current_.clear();
        // The chain continues with write_scheduled_ still set until do_write() finds the queue
        // empty or the session closing.
        do_write();
    }

    void do_close() {
        {
            // The lock is for do_write() and keeps a second close from starting another handshake.
            // finish() runs whether or not the client takes part in the handshake.
            std::lock_guard<std::mutex> lock(out_mutex_);
            if (closing_) return;
            closing_ = true;
        }
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->finish(); });
    }

    // The connection is over: tell the hub once and break the cycle
    // session -> conn -> channel -> session.
    void finish() {
        open_.store(false);
        // Several paths end here, such as a failed read, an abort and a completed close. They all
        // run on the strand, so a plain bool is enough to let the first one do the work.
        if (finished_) return;
        finished_ = true;
        if (conn_) server_.hub().closed(conn_);
        conn_.reset();
        channel_.reset();
        // Comes last because http_server::stop() waits for the tracked sessions to go, and by then
        // the hub should have been told.
        server_.untrack(this);
    }

    // The socket comes with the strand do_accept() created for it, and the handlers of this stream
    // run there.
    websocket::stream<beast::tcp_stream> ws_;
    http_server& server_;
    std::string peer_;
    beast::flat_buffer in_;
    std::atomic<bool> open_{false};
    // Strand only.
    std::shared_ptr<hv::SocketChannel> channel_;
    // Set after the handshake and null again after finish().
    std::shared_ptr<client_conn> conn_;
    std::string current_;
    bool finished_ = false;

    std::mutex out_mutex_;
    std::string partial_;           // guarded by out_mutex_: bytes after the last delimiter
    std::deque<std::string> outq_;  // guarded by out_mutex_
    // Still includes the message in current_ until its write completes.
    size_t queued_bytes_ = 0;       // guarded by out_mutex_
    bool write_scheduled_ = false;  // guarded by out_mutex_
    bool closing_ = false;          // guarded by out_mutex_
};

namespace {

// One plain HTTP connection: do_read(), on_read(), handle() and send() form a loop that runs until
// the client or an error ends it. No list holds the session; the pending handler's shared pointer
// alone keeps it alive.
class http_session : public std::enable_shared_from_this<http_session> {
  public:
    http_session(tcp::socket&& socket, http_server& server)
        : stream_(std::move(socket)), server_(server) {}

    void run() {
        // The accept handler runs on the acceptor's strand, so the first read is moved to the
        // connection's own.
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&http_session::do_read, shared_from_this()));
    }

  private:
    void do_read() {
        // A Beast parser serves a single message, so each request gets a new one; buffer_ stays,
        // as it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kHttpBodyLimit);
        // Restarted for each request, so it also ends a keep-alive connection that stays idle for
        // 30 seconds.
        stream_.expires_after(kHttpTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&http_session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, size_t) {
        // The client ended the connection between two requests. After any other error, a timeout
        // or too large a body among them, the session is simply let go, which closes the socket.
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec) return;
        auto req = parser_->release();
        if (websocket::is_upgrade(req)) {
            const auto path = request_path(std::string(req.target()));
            if (path && *path == "/ws") {
                // The socket changes owner here; this session starts nothing more and ends when
                // the handler returns.
                std::make_shared<ws_session>(stream_.release_socket(), server_)
                    ->run(std::move(req));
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
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        // Derives Content-Length from the body, so it has to come after the body is set.
        res.prepare_payload();
        return res;
    }

    response handle(const http::request<http::string_body>& req) {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = text_response(req, http::status::method_not_allowed, "only GET and HEAD\n");
            res.set(http::field::allow, "GET, HEAD");
            return finish_head(req, std::move(res));
        }
        // No value means that the target could not be turned into a path, which is answered with
        // 400 rather than 404.
        const auto path = request_path(std::string(req.target()));
        if (!path)
            return finish_head(req, text_response(req, http::status::bad_request, "bad path\n"));
        // Tested before the console folder, so files named "metrics" or "ws" at its top are not
        // reachable.
        if (*path == "/metrics") {
            return finish_head(req, text_response(req, http::status::ok, server_.metrics_text(),
                                                  "text/plain; version=0.0.4; charset=utf-8"));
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
        // A path for which no file is found and a file that cannot be opened get the same 404.
        const auto file = resolve_static(root, *path);
        if (!file)
            return finish_head(req, text_response(req, http::status::not_found, "not found\n"));
        std::ifstream in(*file, std::ios::binary);
        if (!in)
            return finish_head(req, text_response(req, http::status::not_found, "not found\n"));
        std::ostringstream body;
        // The whole file is read into memory on an HTTP thread, so a large one occupies that
        // thread meanwhile.
        body << in.rdbuf();
        auto res = text_response(req, http::status::ok, body.str(), mime_type(*file));
        // A browser may keep the file but has to ask again before using it, so changed console
        // files show up on the next load.
        res.set(http::field::cache_control, "no-cache");
        return finish_head(req, std::move(res));
    }

    static response finish_head(const http::request<http::string_body>& req, response res) {
        if (req.method() == http::verb::head) {
            // HEAD gets the headers of the matching GET without the body. The length is taken
            // before clearing: a page of 1200 bytes still announces 1200.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        return res;
    }

    void send(response res) {
        // async_write only refers to the response, so the handler shares ownership to keep it
        // until the write is done.
        auto sp = std::make_shared<response>(std::move(res));
        // True when the end of the reply can only be shown by closing, as for a client that did
        // not ask for keep-alive.
        const bool close = sp->need_eof();
        http::async_write(stream_, *sp,
                          [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
                              if (ec) return;
                              if (close) return self->shutdown();
                              // The next request is read only after this reply has gone out, which
                              // keeps replies in request order.
                              self->do_read();
                          });
    }

    void shutdown() {
        beast::error_code ec;
        // Ends the sending side only; the socket closes when the session is released.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    http_server& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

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
    // Takes numeric addresses only; a name such as "localhost" is reported as a bad address.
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
    // Each step is skipped once one has failed, so ec keeps the first cause. Address reuse must be
    // set before bind; it allows a restart while old connections linger in TIME_WAIT.
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen for HTTP on " + opts_.address + ":" + std::to_string(opts_.port) +
                ": " + ec.message();
        return false;
    }
    // Asks the socket, because with port 0 the system has chosen a free one.
    bound_port_ = acceptor_.local_endpoint(ec).port();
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

void http_server::do_accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
        if (ec) {
            // Closing the acceptor in stop() ends the chain here; after other errors accepting
            // goes on.
            if (ec == net::error::operation_aborted) return;
            HOST_LOG_ERROR("HTTP accept failed: %s", ec.message().c_str());
        } else {
            std::make_shared<http_session>(std::move(s), *this)->run();
        }
        if (acceptor_.is_open()) do_accept();
    });
}

void http_server::track(const std::shared_ptr<ws_session>& s) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // The map holds weak pointers: it finds sessions for stop() but does not keep them alive.
    sessions_[s.get()] = s;
}

void http_server::untrack(ws_session* s) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_.erase(s);
    // Wakes stop(), which waits for exactly this state.
    if (sessions_.empty()) sessions_gone_.notify_all();
}

void http_server::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Posted to the acceptor's strand so that closing cannot overlap with a running accept
    // handler.
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<ws_session>> live;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        // Strong pointers are collected under the lock and used after it, because each abort()
        // ends in untrack(), which takes the same mutex.
        for (auto& entry : sessions_)
            if (auto s = entry.second.lock()) live.push_back(s);
    }
    for (auto& s : live) net::post(s->executor(), [s] { s->abort(); });
    live.clear();
    {
        std::unique_lock<std::mutex> lock(sessions_mutex_);
        // Gives the sessions up to two seconds to report to the hub; without WebSocket clients it
        // returns at once.
        sessions_gone_.wait_for(lock, std::chrono::seconds(2),
                                [this] { return sessions_.empty(); });
    }
    // HTTP keep-alive connections would hold the threads for their read
    // timeout; what is left after the WebSocket clients are gone is stopped.
    if (!threads_.empty()) {
        net::post(ioc_, [this] { ioc_.stop(); });
    }
    // A thread cannot join itself, so stop() must not be called from a handler of this server.
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace webconfigd
