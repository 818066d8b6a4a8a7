#pragma once
// A WebSocket client of the device for end-to-end tests (Beast): each
// request one text message, each reply and each event one text message.
//
// Thread rules: one thread per client.

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "e2e_support.h"

namespace e2e {

namespace ws_detail {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
}  // namespace ws_detail

class ws_client : public session_client {
    using tcp = ws_detail::tcp;

  public:
    // receive_buffer > 0: the socket's receive buffer, set before it
    // connects (a small one makes a client that does not read hold little
    // in its own kernel).
    explicit ws_client(int port, int receive_buffer = 0) : ws_(ioc_) {
        auto& s = ws_.next_layer();
        s.open(tcp::v4());
        if (receive_buffer > 0)
            s.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
        s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    // The server closed or reset the connection (seen without reading).
    bool hung_up() {
        pollfd p{ws_.next_layer().native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    // Drops the TCP connection without a closing handshake.
    void cut() { ws_.next_layer().close(); }
    void send(const std::string& text) override {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    std::optional<std::string> next(std::chrono::milliseconds timeout) override {
        if (!reading_) {
            reading_ = true;
            done_ = false;
            ws_.async_read(buf_, [this](ws_detail::beast::error_code ec, size_t) {
                done_ = true;
                ec_ = ec;
            });
        }
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done_) return std::nullopt;
        reading_ = false;
        if (ec_) return std::nullopt;
        std::string text = ws_detail::beast::buffers_to_string(buf_.data());
        buf_.consume(buf_.size());
        return text;
    }

  private:
    boost::asio::io_context ioc_;
    ws_detail::websocket::stream<tcp::socket> ws_;
    ws_detail::beast::flat_buffer buf_;
    bool reading_ = false;
    bool done_ = false;
    ws_detail::beast::error_code ec_;
};

}  // namespace e2e
