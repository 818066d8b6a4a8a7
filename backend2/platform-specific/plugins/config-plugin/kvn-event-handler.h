#pragma once
// event_server: one local publisher socket of the plug-in.
//
// A UNIX-domain stream server with its own event loop and thread. It greets
// every publisher that connects with "1234" and hands what it reads to the
// message callback that the plug-in installs. Nothing else is ever written
// to a publisher.
//
// Thread rules: construct, create_uds_socket, set callbacks and framing
// before start() only; start()/stop() from the owning thread; every
// callback runs on the server's one loop thread.

#include <memory>
#include <string>

#include "hv/TcpServer.h"

class event_server : public hv::TcpServerTmpl<hv::SocketChannel> {
  public:
    // No loop given: the server makes its own, run by its own thread.
    explicit event_server(std::shared_ptr<hv::EventLoop> loop = nullptr);
    ~event_server() override;

    // Binds and listens on the UNIX-domain socket `path` (which must not
    // exist; the caller removes a stale file). True when a listening
    // descriptor was obtained. A path that does not fit a socket address
    // (107 bytes and its NUL) is refused with an error line.
    bool create_uds_socket(const std::string& path);
};

// The four bytes written to every publisher on connection.
inline constexpr char kPublisherGreeting[] = "1234";
