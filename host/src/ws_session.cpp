#include "ws_session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string_view>

#include "delimiter_scan.h"
#include "log.h"
#include "memory_return.h"
#include "utf8.h"
#include "ws_frames.h"

namespace webconfigd {

ws_session::ws_session(tcp::socket&& socket, http_server& server, uint64_t place)
    : ws_(std::move(socket)), server_(server), place_(place), login_deadline_(ws_.get_executor()) {
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

ws_session::~ws_session() {
    if (place_) server_.give_back(place_);
}

bool ws_session::logged_in() const {
    std::shared_ptr<client_conn> conn;
    {
        cp::lock_guard lock(cap_mutex_);
        conn = conn_for_cap_.lock();
    }
    if (!conn) return false;
    cp::lock_guard lock(conn->mutex);
    return conn->session.authenticated();
}

void ws_session::make_room() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
}

namespace {
// The close codes an endpoint may send (RFC 6455, 7.4): the defined ones,
// those registered since (1012-1014), and 3000-4999 for libraries and
// applications.
bool sendable_close_code(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}
}  // namespace

void ws_session::arm_login_deadline() {
    login_deadline_.expires_after(server_.opts().ws_login_timeout);
    login_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->finished_ || self->logged_in()) return;
        host_metrics::add(self->server_.metrics().ws_login_timeouts);
        HOST_LOG_INFO("websocket client %s did not log in within %lld s; closed",
                      self->peer_.c_str(),
                      static_cast<long long>(self->server_.opts().ws_login_timeout.count()));
        {
            cp::lock_guard lock(self->out_mutex_);
            if (self->closing_) return;
            self->closing_ = true;
        }
        self->open_.store(false);
        self->ws_.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "log in first"),
            [self](beast::error_code) { self->finish(); });
    });
}

void ws_session::run(const http::request<http::string_body>& req) {
    ws_wire& wire = ws_.next_layer();
    wire.set_owner(shared_from_this());
    wire.set_on_failed([this] { abort(); });
    wire.set_on_sent([this](size_t frames, size_t bytes) {
        host_metrics::add(server_.metrics().ws_messages_written, frames);
        host_metrics::add(server_.metrics().ws_bytes_written, bytes);
    });
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = server_.opts().ws_idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(client_stream::kMaxRequestSize);
    // A close code no endpoint may send is answered 1002, not echoed: the
    // wire puts that code into the closing frame that Beast writes next.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close && !sendable_close_code(ws_.reason().code) &&
            ws_.reason().code != websocket::close_code::none)
            ws_.next_layer().answer_next_close_with(websocket::close_code::protocol_error);
    });
    server_.hand_on(place_, weak_from_this());
    ws_.async_accept(req, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
}

int ws_session::write(const void* data, int size) {
    if (size < 0) return -1;
    size_t limit = 0;
    {
        cp::lock_guard lock(out_mutex_);
        if (!open_.load()) return -1;
        partial_.append(static_cast<const char*>(data), static_cast<size_t>(size));
        if (!queue_texts_locked()) return -1;
        if (within_limit_locked(limit)) return size;
    }
    closeOverLimitOnce(limit);
    return -1;
}

int ws_session::writeSlice(const hv::SharedSlice& slice) {
    if (slice.size > static_cast<size_t>(INT32_MAX)) return -1;
    const int size = static_cast<int>(slice.size);
    size_t limit = 0;
    {
        cp::lock_guard lock(out_mutex_);
        if (!open_.load()) return -1;
        static const std::vector<ws_frame_run> none;
        const std::vector<ws_frame_run>& runs = partial_.empty() ? ws_event_frames(slice) : none;
        if (!runs.empty()) {
            for (const ws_frame_run& run : runs)
                if (!ws_.next_layer().queue_shared(run.bytes, run.frames)) return -1;
        } else {
            // Not one whole text of UTF-8: split (and checked) like any other bytes.
            partial_.append(slice.data(), slice.size);
            if (!queue_texts_locked()) return -1;
        }
        if (within_limit_locked(limit)) return size;
    }
    closeOverLimitOnce(limit);
    return -1;
}

bool ws_session::queue_texts_locked() {
    size_t start = 0;
    for (;;) {
        const size_t at =
            delimiter_scan::find(partial_.data(), partial_.size(), start, client_stream::kDelimiter,
                                 client_stream::kDelimiterSize);
        if (at == delimiter_scan::npos) break;
        const std::string_view message(partial_.data() + start, at - start);
        start = at + client_stream::kDelimiterSize;
        // A text frame must be UTF-8: a browser closes the connection on
        // anything else, and every later event would be lost with it.
        if (!valid_utf8(message)) {
            host_metrics::add(server_.metrics().ws_messages_not_utf8);
            uint64_t left_out = 0;
            if (not_utf8_.occurred(log_throttle::clock::now(), left_out))
                HOST_LOG_ERROR(
                    "websocket client %s: a %zu-byte message is not valid UTF-8; not sent (%llu "
                    "more since the last line)",
                    peer_.c_str(), message.size(), static_cast<unsigned long long>(left_out));
            continue;
        }
        const std::string frame = ws_text_frame(message.data(), message.size());
        if (!ws_.next_layer().queue_copy(frame.data(), frame.size(), 1)) return false;
    }
    partial_.erase(0, start);
    return true;
}

bool ws_session::within_limit_locked(size_t& limit) {
    limit = server_.opts().ws_output_limit;
    return ws_.next_layer().pending() + partial_.size() <= limit;
}

size_t ws_session::pending() const {
    cp::lock_guard lock(out_mutex_);
    return ws_.next_layer().pending() + partial_.size();
}

bool ws_session::closeOverLimitOnce(size_t limit) {
    {
        cp::lock_guard lock(out_mutex_);
        if (closed_over_limit_) return false;
        closed_over_limit_ = true;
        closing_ = true;
        partial_.clear();
    }
    open_.store(false);
    ws_.next_layer().discard();
    log_closed_over_limit(limit);
    return true;
}

void ws_session::log_closed_over_limit(size_t limit) {
    host_metrics::add(server_.metrics().ws_closed_over_limit);
    HOST_LOG_ERROR("websocket client %s: more than %zu bytes waiting; closing it", peer_.c_str(),
                   limit);
    net::post(ws_.get_executor(), [self = shared_from_this()] {
        self->abort();
        return_freed_memory();
    });
}

void ws_session::close() {
    open_.store(false);
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_close(); });
}

void ws_session::abort() {
    open_.store(false);
    ws_.next_layer().discard();
    beast::error_code ec;
    bool was_closed_over_limit = false;
    {
        cp::lock_guard lock(out_mutex_);
        was_closed_over_limit = closed_over_limit_;
    }
    // A client closed over its limit does not read: a reset, so that neither what
    // the kernel still holds for it nor a closing handshake waits on it.
    if (was_closed_over_limit)
        beast::get_lowest_layer(ws_).set_option(net::socket_base::linger(true, 0), ec);
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    finish();
}

void ws_session::on_accept(beast::error_code ec) {
    if (ec) {
        HOST_LOG_DEBUG("websocket handshake with %s failed: %s", peer_.c_str(),
                       ec.message().c_str());
        return;
    }
    open_.store(true);
    server_.track(shared_from_this());
    channel_ = std::make_shared<hv::SocketChannel>(
        std::static_pointer_cast<hv::ChannelBackend>(shared_from_this()));
    conn_ = server_.hub().open(channel_, transport::websocket);
    {
        cp::lock_guard lock(cap_mutex_);
        conn_for_cap_ = conn_;
    }
    arm_login_deadline();
    do_read();
}

void ws_session::do_read() {
    ws_.async_read_some(net::buffer(&head_, 1),
                        beast::bind_front_handler(&ws_session::on_read_head, shared_from_this()));
}

void ws_session::on_read_head(beast::error_code ec, size_t n) {
    if (!ec) in_.commit(net::buffer_copy(in_.prepare(n), net::buffer(&head_, n)));
    if (ec || ws_.is_message_done()) return on_read(ec, n);
    ws_.async_read(in_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
}

void ws_session::on_read(beast::error_code ec, size_t) {
    if (ec) {
        if (ec == websocket::error::message_too_big) {
            // Beast has already answered with close code 1009 (too big).
            host_metrics::add(server_.metrics().requests_oversize);
            HOST_LOG_ERROR("websocket client %s: message over %zu bytes; closed", peer_.c_str(),
                           client_stream::kMaxRequestSize);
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
    in_.clear();
    in_.shrink_to_fit();
    if (conn_) server_.hub().request(conn_, std::move(text));
    do_read();
}

void ws_session::do_close() {
    {
        cp::lock_guard lock(out_mutex_);
        if (closing_) return;
        closing_ = true;
    }
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void ws_session::finish() {
    open_.store(false);
    if (finished_) return;
    finished_ = true;
    login_deadline_.cancel();
    server_.give_back(place_);
    if (conn_) server_.hub().closed(conn_);
    conn_.reset();
    channel_.reset();
    server_.untrack(this);
}

}  // namespace webconfigd
