#pragma once
// webcfg-relay as a process of the test, its log in the test root, and its
// figures read from its --metrics endpoint.
//
// Thread rules: one thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace relaytest {

// A file holding `secret` as its first line, in the test root.
inline std::string secret_file(const std::string& name, const std::string& secret) {
    const std::string path = testsupport::root() + "/" + name;
    std::ofstream(path) << secret << "\n";
    return path;
}

class relay_process {
  public:
    relay_process(const std::string& name, std::vector<std::string> args)
        : log_(testsupport::root() + "/" + name + ".log"), args_(std::move(args)) {
        std::ofstream(log_, std::ios::trunc);
    }
    ~relay_process() { stop(SIGKILL); }

    void start() { pid_ = testsupport::spawn(RELAY_BIN, args_, log_); }
    // Sends `sig` and returns the exit status (see wait_exit).
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return exit_;
        kill(pid_, sig);
        exit_ = testsupport::wait_exit(pid_, timeout);
        pid_ = -1;
        return exit_;
    }
    // Waits for the process to end by itself; its exit status or -1.
    int wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return exit_;
        exit_ = testsupport::wait_exit(pid_, timeout);
        pid_ = -1;
        return exit_;
    }
    std::string log() const { return testsupport::read_file(log_); }

    // Figures from GET /metrics (the relay must run with --metrics
    // 127.0.0.1:0); name without labels -> value. Empty when unreachable.
    std::map<std::string, double> metrics() {
        if (metrics_port_ == 0) {
            const std::string text = log();
            const auto at = text.find("figures on http://127.0.0.1:");
            if (at == std::string::npos) return {};
            metrics_port_ = std::stoi(text.substr(at + 28));
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(metrics_port_));
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            char buf[4096];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 2000) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        std::map<std::string, double> out;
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
    double metric(const std::string& name) {
        const auto m = metrics();
        const auto it = m.find(name);
        return it == m.end() ? -1 : it->second;
    }

  private:
    std::string log_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int exit_ = -1;
    int metrics_port_ = 0;
};

}  // namespace relaytest
