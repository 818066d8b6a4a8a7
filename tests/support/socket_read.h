#pragma once
// Bounded reads of the tests' own ends of sockets, pipes and terminals:
// every test folder reads what a server sent through these.
//
// Thread rules: any thread; each call reads only the descriptor it is given.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

// Reads `fd` until `done(what came so far)` holds, the other end closes or
// fails, or `timeout` passes; returns what came. At most `limit` bytes are
// read, so that nothing past them is taken from the descriptor.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout, size_t limit = static_cast<size_t>(-1));

// Reads until `n` bytes came (never more), the other end closes, or
// `timeout` passes; returns what came.
std::string read_bytes(int fd, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
