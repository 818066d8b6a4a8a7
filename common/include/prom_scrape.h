#pragma once
// Reads a Prometheus text endpoint on loopback (GET /metrics) into
// name -> value, labels left out: for the programs that tests and
// benchmarks start with a figures endpoint (webcfg-relay --metrics).
//
// Thread rules: any thread.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "loopback.h"

namespace prom {

// Empty when nothing answered on 127.0.0.1:`port` within `timeout_ms`.
inline std::map<std::string, double> scrape(int port, int timeout_ms = 2000) {
    std::map<std::string, double> out;
    const int fd = loopback::connect_tcp(port);
    if (fd < 0) return out;
    std::string reply;
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream lines(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n"))));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '\r') continue;
        const auto brace = line.find('{');
        const auto space = line.rfind(' ');
        if (brace == std::string::npos || space == std::string::npos) continue;
        out[line.substr(0, brace)] = std::stod(line.substr(space + 1));
    }
    return out;
}

}  // namespace prom
