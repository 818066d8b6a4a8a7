#pragma once
// Listening sockets of the stream servers (non-blocking, close-on-exec).
// `where` names the address in the log lines of a failure.
//
// Thread rules: any thread.

#include <string>

namespace hv {
namespace detail {

// A listening UNIX stream socket at `path`; -1 (logged) on failure.
int listen_unix(const char* path, const std::string& where);

// A listening TCP socket on host:port (every address of host tried in
// turn; port 0 takes a free one, reported in *bound_port); -1 (logged) on
// failure.
int listen_tcp(const char* host, int port, const std::string& where, int* bound_port);

}  // namespace detail
}  // namespace hv
