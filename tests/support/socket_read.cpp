// Bounded reads (see socket_read.h).

#include "socket_read.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout, size_t limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (got.size() < limit && !done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        // read(), not recv(): terminals and pipes are read here too.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - got.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

std::string read_bytes(int fd, size_t n, std::chrono::milliseconds timeout) {
    return read_until(
        fd, [n](const std::string& got) { return got.size() >= n; }, timeout, n);
}

}  // namespace testsupport
