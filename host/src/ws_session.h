#pragma once
// One WebSocket client of the HTTP server (see http_server.h): the transport
// (hv::ChannelTransport) of the client's plug-in channel. What the plug-in
// and the hub write is a delimited byte stream; the session cuts it into
// text messages. Each message read is one request to the hub.
//
// Thread rules: write(), close(), peeraddr(), isOpened() any thread; the
// rest on the session's strand.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client_hub.h"
#include "http_server.h"
#include "hv/Channel.h"

namespace webconfigd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One WebSocket client: the transport of its plug-in channel.
class ws_session : public hv::ChannelTransport, public std::enable_shared_from_this<ws_session> {
  public:
    ws_session(tcp::socket&& socket, http_server& server);
    ~ws_session() override = default;

    void run(http::request<http::string_body> req);

    // hv::ChannelTransport: any thread.
    int write(const void* data, int size) override;
    void close() override;
    std::string peeraddr() const override { return peer_; }
    bool isOpened() const override { return open_.load(); }

    // Drops the connection at once (server stop); on the session's strand.
    void abort();
    net::any_io_executor executor() { return ws_.get_executor(); }

  private:
    void on_accept(beast::error_code ec);
    void do_read();
    void on_read(beast::error_code ec, size_t);
    void do_write();
    void on_write(beast::error_code ec, size_t bytes);
    void do_close();

    // The connection is over: tell the hub once and break the cycle
    // session -> conn -> channel -> session.
    void finish();

    websocket::stream<beast::tcp_stream> ws_;
    http_server& server_;
    std::string peer_;
    beast::flat_buffer in_;
    std::atomic<bool> open_{false};
    // Strand only.
    std::shared_ptr<hv::SocketChannel> channel_;
    std::shared_ptr<client_conn> conn_;
    std::string current_;
    bool finished_ = false;

    std::mutex out_mutex_;
    std::string partial_;           // guarded by out_mutex_: bytes after the last delimiter
    std::deque<std::string> outq_;  // guarded by out_mutex_
    size_t queued_bytes_ = 0;       // guarded by out_mutex_
    bool write_scheduled_ = false;  // guarded by out_mutex_
    bool closing_ = false;          // guarded by out_mutex_
};

}  // namespace webconfigd
