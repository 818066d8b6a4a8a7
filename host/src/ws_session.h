#pragma once
// One WebSocket client of the HTTP server (see http_server.h): the backend
// (hv::ChannelBackend) of the client's plug-in channel. What the plug-in
// and the hub write is a delimited byte stream; the session splits it into
// text messages. An event that the plug-in fans out arrives as one shared
// slice; its frame is built once per event (ws_frames.h) and queued by
// reference on every session's wire (ws_wire.h). Each message read is one
// request to the hub.
//
// Output limit: more than server.opts().ws_output_limit bytes waiting for
// the client closes it, with an error line naming it.
//
// Login deadline: a client that has no session ws_login_timeout after the
// upgrade is closed with code 1008. A close frame with a code that no
// endpoint may send (below 1000, 1004-1006, 1015 and up to 2999, 5000 and
// over) is answered with 1002 (protocol error), not echoed.
//
// Thread rules: write(), close(), peeraddr(), isOpened(), pending(), closeOverLimitOnce()
// any thread; the rest on the session's strand.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "client_hub.h"
#include "http_server.h"
#include "hv/Channel.h"
#include "log_throttle.h"
#include "thread_annotations.h"
#include "ws_wire.h"

namespace webconfigd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One WebSocket client: the backend of its plug-in channel.
class ws_session : public hv::ChannelBackend,
                   public http_server::slot,
                   public std::enable_shared_from_this<ws_session> {
  public:
    // `place`: the connection's place in the server's cap, handed on by the
    // HTTP session it comes from.
    ws_session(tcp::socket&& socket, http_server& server, uint64_t place);
    ~ws_session() override;

    void run(const http::request<http::string_body>& req);

    // hv::ChannelBackend: any thread.
    int write(const void* data, int size) override EXCLUDES(out_mutex_);
    int writeSlice(const hv::SharedSlice& slice) override EXCLUDES(out_mutex_);
    size_t pending() const override EXCLUDES(out_mutex_);
    void closeOverLimit(size_t limit) override { (void)closeOverLimitOnce(limit); }
    void close() override;
    std::string peeraddr() const override { return peer_; }
    bool isOpened() const override { return open_.load(); }

    // Drops the connection at once (server stop); on the session's strand.
    void abort() EXCLUDES(out_mutex_);
    // Closes a client that has more than `limit` bytes waiting: the error
    // line, the counter, what is queued dropped. False when it was closed
    // already.
    bool closeOverLimitOnce(size_t limit) EXCLUDES(out_mutex_);
    net::any_io_executor executor() { return ws_.get_executor(); }

    // http_server::slot: any thread.
    bool logged_in() const override;
    void make_room() override;

  private:
    void arm_login_deadline();
    void on_accept(beast::error_code ec);
    void do_read();
    void on_read_head(beast::error_code ec, size_t n);
    void on_read(beast::error_code ec, size_t);
    void do_close() EXCLUDES(out_mutex_);

    // The connection is over: tell the hub once and break the cycle
    // session -> conn -> channel -> session.
    void finish();

    // Queues the frames of the whole texts in partial_. False when the wire
    // takes nothing more.
    bool queue_texts_locked() REQUIRES(out_mutex_);
    // False, with the limit in `limit`, when more than the output limit is
    // waiting: the caller lets go of out_mutex_ and cuts the client.
    bool within_limit_locked(size_t& limit) REQUIRES(out_mutex_);
    // The error line and the counter of a close over limit, and the abort on the strand.
    void log_closed_over_limit(size_t limit);

    // Without permessage-deflate: every frame goes out as it was built.
    websocket::stream<ws_wire, false> ws_;
    http_server& server_;
    std::string peer_;
    // The read that waits for a message takes its first byte into head_,
    // so that an idle client holds no read buffer; a message that goes on
    // is read into in_, which lets its memory go once the message is handed
    // on. Strand only.
    char head_ = 0;
    beast::flat_buffer in_;
    std::atomic<bool> open_{false};
    // Strand only.
    std::shared_ptr<hv::SocketChannel> channel_;
    std::shared_ptr<client_conn> conn_;
    bool finished_ = false;
    const uint64_t place_;
    // For logged_in(), which the cap asks from the acceptor's strand.
    mutable cp::mutex cap_mutex_;
    std::weak_ptr<client_conn> conn_for_cap_ GUARDED_BY(cap_mutex_);
    net::steady_timer login_deadline_;

    mutable cp::mutex out_mutex_;
    std::string partial_ GUARDED_BY(out_mutex_);  // bytes after the last delimiter
    bool closing_ GUARDED_BY(out_mutex_) = false;
    bool closed_over_limit_ GUARDED_BY(out_mutex_) = false;
    // The line of texts not sent for not being UTF-8: once a second at most.
    log_throttle not_utf8_ GUARDED_BY(out_mutex_){std::chrono::seconds(1)};
};

}  // namespace webconfigd
