#pragma once
// One HTTP connection of the HTTP server (see http_server.h): reads
// requests, answers /metrics and the console's files, and hands a
// WebSocket upgrade of /ws to a ws_session.
//
// Thread rules: start_http_session() on one of the server's threads; the
// session then runs on the socket's strand.

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "http_server.h"

namespace webconfigd {

// Serves `socket` until the peer leaves, times out or upgrades; it takes a
// place of the server's cap for `peer` (http_peer_key()).
void start_http_session(boost::asio::ip::tcp::socket&& socket, http_server& server,
                        std::string peer);

}  // namespace webconfigd
