#pragma once
// Helpers shared by the microbenchmarks.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "unix_socket.h"

namespace bench {

// A connected UNIX stream socket to `path`, or -1.
inline int connect_unix(const std::string& path) {
    return cp::connect_unix(path).release();
}

// Polls `pred` until it holds or `limit` passes; true when it held.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace bench
