#pragma once
// The host's stream listeners for clients: the UNIX-domain socket and the
// optional loopback TCP port. Each accepted connection becomes a plug-in
// channel (the event library's SocketChannel) served by the client_hub; the
// listener cuts the byte stream into requests itself so that a request over
// the size limit is still answered with the error reply before the
// connection is closed.
//
// Thread rules: listen_*(), start(), stop() and the destructor on the owning
// thread; the callbacks run on the server's loop threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client_hub.h"
#include "hv/TcpServer.h"
#include "request_splitter.h"
#include "thread_annotations.h"
#include "transport.h"

namespace webconfigd {

class socket_listener {
  public:
    socket_listener(client_hub& hub, transport kind, int io_threads);
    ~socket_listener();
    socket_listener(const socket_listener&) = delete;
    socket_listener& operator=(const socket_listener&) = delete;

    // Binds a UNIX-domain socket at `path`. A stale socket file is removed
    // first; a live one (another daemon answers on it) or any other kind of
    // file is left alone and reported in `error`.
    bool listen_unix(const std::string& path, std::string& error);
    // Binds 127.0.0.1:port (0: any free port; see port()).
    bool listen_tcp(int port, std::string& error);

    void start();
    // Stops accepting and closes every connection. Idempotent.
    void stop();

    int port() const { return server_.port; }
    const hv::TcpServer& server() const { return server_; }

  private:
    struct conn_state {
        std::shared_ptr<client_conn> conn;
        request_splitter splitter{client_stream::kMaxRequestSize};
        bool failed = false;  // loop thread only: an oversize request was seen
    };

    void on_connection(const hv::SocketChannelPtr& channel);
    void on_message(const hv::SocketChannelPtr& channel, hv::Buffer* buf);

    client_hub& hub_;
    const transport kind_;
    std::string unix_path_;
    hv::TcpServer server_;
    bool started_ = false;
    bool stopped_ = false;

    cp::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<conn_state>> conns_ GUARDED_BY(mutex_);
};

}  // namespace webconfigd
