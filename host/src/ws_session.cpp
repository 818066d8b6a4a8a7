#include "ws_session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string_view>

#include "delimiter_scan.h"
#include "log.h"
#include "utf8.h"

namespace webconfigd {

ws_session::ws_session(tcp::socket&& socket, http_server& server)
    : ws_(std::move(socket)), server_(server) {
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

void ws_session::run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = server_.opts().ws_idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(client_stream::kMaxRequestSize);
    ws_.async_accept(req, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
}

int ws_session::write(const void* data, int size) {
    if (size < 0) return -1;
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (!open_.load()) return -1;
    const char* p = static_cast<const char*>(data);
    partial_.append(p, static_cast<size_t>(size));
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
            HOST_LOG_ERROR("websocket client %s: a %zu-byte message is not valid UTF-8; not sent",
                           peer_.c_str(), message.size());
            continue;
        }
        outq_.emplace_back(message);
        queued_bytes_ += message.size();
    }
    partial_.erase(0, start);
    if (queued_bytes_ + partial_.size() > server_.opts().ws_output_limit) {
        host_metrics::add(server_.metrics().ws_output_limit_closed);
        HOST_LOG_ERROR("websocket client %s: more than %zu bytes waiting; closing it",
                       peer_.c_str(), server_.opts().ws_output_limit);
        open_.store(false);
        outq_.clear();
        queued_bytes_ = 0;
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
        return -1;
    }
    if (!outq_.empty() && !write_scheduled_) {
        write_scheduled_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_write(); });
    }
    return size;
}

void ws_session::close() {
    open_.store(false);
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_close(); });
}

void ws_session::abort() {
    open_.store(false);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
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
        std::static_pointer_cast<hv::ChannelTransport>(shared_from_this()));
    conn_ = server_.hub().open(channel_, transport::websocket);
    do_read();
}

void ws_session::do_read() {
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
    in_.consume(in_.size());
    if (conn_) server_.hub().request(conn_, std::move(text));
    do_read();
}

void ws_session::do_write() {
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (outq_.empty() || closing_) {
            write_scheduled_ = false;
            return;
        }
        current_ = std::move(outq_.front());
        outq_.pop_front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(current_),
                    beast::bind_front_handler(&ws_session::on_write, shared_from_this()));
}

void ws_session::on_write(beast::error_code ec, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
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
    do_write();
}

void ws_session::do_close() {
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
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
    if (conn_) server_.hub().closed(conn_);
    conn_.reset();
    channel_.reset();
    server_.untrack(this);
}

}  // namespace webconfigd
