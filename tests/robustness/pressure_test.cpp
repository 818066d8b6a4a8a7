// The HTTP server under descriptor pressure: a daemon limited to 200 open
// files and 400 HTTP connections that never finish their request. Accepting
// must not spin nor flood the log, connections beyond the cap take the
// places of the oldest ones (which are closed), and clients get in again as
// soon as there is room.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "robust_support.h"
#include "ws_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr rlim_t kDescriptorLimit = 200;
constexpr int kHalfOpen = 400;

// Lines of `path` that contain `needle` (the whole file each time).
size_t lines_with(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

// A TCP connection to the HTTP port that sends half a request head and then
// nothing; -1 when the connect itself failed.
int half_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) {
        ::close(fd);
        return -1;
    }
    const char head[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    (void)::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
    return fd;
}

// Connections that the server has closed by now (read without waiting).
size_t closed_by_server(const std::vector<int>& fds) {
    size_t n = 0;
    for (int fd : fds) {
        char buf[64];
        n += ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return n;
}

bool ws_login_works(int port) {
    try {
        e2e::ws_client c(port);
        const auto reply = c.login(e2e::kAlice);
        return reply.is_object() && reply.contains("data") && reply["data"].contains("sid");
    } catch (const std::exception&) {
        return false;  // refused (503) or not accepted yet
    }
}

struct pressure_case {
    const char* name;
    std::vector<std::string> host_args;
    bool capped;  // the cap is reached before the descriptors run out
};
void PrintTo(const pressure_case& c, std::ostream* os) {
    *os << c.name;
}

class Pressure : public ::testing::TestWithParam<pressure_case> {
  protected:
    void TearDown() override {
        for (int fd : conns_) ::close(fd);
        dev_.stop();
    }
    e2e::device dev_;
    std::vector<int> conns_;
};

TEST_P(Pressure, AcceptingStaysCheapAndClientsGetInAgain) {
    const auto& c = GetParam();
    dev_.host_args = c.host_args;
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    const pid_t pid = dev_.host_pid();
    const rlimit limit{kDescriptorLimit, kDescriptorLimit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    const std::string log = testsupport::root() + "/webconfigd.log";
    const std::string failure = c.capped ? "to make room" : "HTTP accept failed";
    const size_t lines_before = lines_with(log, failure);

    const double cpu_start = e2e::cpu_seconds(pid);
    const auto start = clock_type::now();
    for (int i = 0; i < kHalfOpen; ++i) {
        const int fd = half_open(dev_.http_port());
        if (fd >= 0) conns_.push_back(fd);
    }
    ASSERT_EQ(conns_.size(), static_cast<size_t>(kHalfOpen));

    size_t lines = 0;
    if (!c.capped) {
        // The window: until the rate-limited line has been written three
        // times (two seconds at least), or until the log shows a flood.
        testsupport::wait_until(
            [&] {
                lines = lines_with(log, failure) - lines_before;
                return lines >= 3;
            },
            20s);
    } else {
        // Connections beyond the cap take the places of the oldest ones,
        // and a client of the socket gets in while all of them are held.
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return closed_by_server(conns_) >= static_cast<size_t>(kHalfOpen) - 100; }, 10s))
            << closed_by_server(conns_) << " closed";
        robust::checked_client socket_client;
        ASSERT_TRUE(socket_client.connect(dev_.socket()));
        EXPECT_GT(socket_client.login(e2e::kAlice), 0);
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = e2e::cpu_seconds(pid) - cpu_start;
    lines = lines_with(log, failure) - lines_before;
    std::printf("[ figures  ] %s: %.2f s of CPU and %zu \"%s\" lines in %.1f s\n", c.name, cpu,
                lines, failure.c_str(), seconds);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << "at most one line a second";
    EXPECT_LT(cpu, 0.5 * seconds + 0.5) << "accepting spins";
    EXPECT_GT(lines_with(log, "more"), 0u) << "each line tells how many were left out";

    // Room again: the browser's console logs in over the WebSocket.
    for (int fd : conns_) ::close(fd);
    conns_.clear();
    EXPECT_TRUE(testsupport::wait_until([&] { return ws_login_works(dev_.http_port()); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pressure,
    ::testing::Values(pressure_case{"DescriptorsRunOut", {}, false},
                      pressure_case{
                          "ConnectionCapMakesRoom", {"--max-http-connections", "100"}, true}),
    [](const ::testing::TestParamInfo<pressure_case>& p) { return p.param.name; });

}  // namespace
