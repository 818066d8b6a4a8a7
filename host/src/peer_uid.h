#pragma once
// peer_uid: who is on the far end of a loopback TCP connection. Every local
// client comes from a loopback address, so the address tells nobody apart;
// the kernel knows the user that owns the client's socket, and the socket
// diagnostics interface (NETLINK_SOCK_DIAG) tells it for one connection
// without a walk over every socket of the system.
//
// Thread rules: any thread.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace webconfigd {

// The uid owning the socket at `peer` that is connected to `local`; nothing
// when the kernel does not say (no such socket any more, no permission,
// not a loopback connection).
std::optional<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                                  const boost::asio::ip::tcp::endpoint& local);

// The key the HTTP server counts a connection's peer by: "uid N" when the
// owner is known, else the peer's address (without the port).
std::string http_peer_key(const boost::asio::ip::tcp::socket& socket);

}  // namespace webconfigd
