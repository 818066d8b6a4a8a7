#pragma once
// The transport of a client connection: how it reaches the host. Its name
// is the "transport" label on /metrics and the word in the host's log lines
// about clients ("client 7 (unix, ...)").
//
// Thread rules: any thread (constants only).

#include <cstddef>

namespace webconfigd {

enum class transport { unix_socket = 0, tcp = 1, websocket = 2 };
inline constexpr size_t kTransportCount = 3;

// "unix", "tcp" or "websocket".
const char* transport_name(transport t);

}  // namespace webconfigd
