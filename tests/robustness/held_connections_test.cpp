// Connections that hold the HTTP server's places and never get anywhere:
// WebSocket clients that never log in but answer pings, and requests
// trickled in a header at a time (slowloris), as fast as the server closes
// them, from the same local user as the legitimate client. Meanwhile a
// console (a WebSocket login) and a prober (/healthz) must get through.
// Also: the deadlines that end such connections, the 503 when every place
// is logged in, the share per peer, the cap fitted to the descriptor limit,
// duplicate Host and Origin headers, and close codes a client may not send.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "robust_support.h"
#include "ws_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A connected TCP socket to the HTTP port (blocking), or -1.
int connect_http(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// What arrives on `fd` within `timeout` (until the peer closes or a pause).
std::string read_some(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.find("\r\n\r\n") != std::string::npos && out.size() > 12) break;
    }
    return out;
}

// A WebSocket upgrade on a new connection; -1 when it was not accepted.
int open_websocket(int port) {
    const int fd = connect_http(port);
    if (fd < 0) return -1;
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(fd, upgrade) || read_some(fd, 2s).rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A masked client frame.
std::string client_frame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads under 126 bytes
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    return f;
}

// The attacker: keeps `n` connections of `kind` open, opening a new one for
// each that the server closes, until `stop`. WebSocket holders answer
// pings; slowloris connections send one more header line every 200 ms.
enum class attack { hold_websockets, slowloris };
void run_attack(attack kind, int port, size_t n, const std::atomic<bool>& stop,
                std::atomic<long>& opened) {
    std::vector<int> fds;
    auto last_trickle = clock_type::now();
    while (!stop.load()) {
        while (fds.size() < n && !stop.load()) {
            int fd = -1;
            if (kind == attack::hold_websockets) {
                fd = open_websocket(port);
            } else {
                fd = connect_http(port);
                if (fd >= 0 && !send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) break;
            fds.push_back(fd);
            ++opened;
        }
        std::vector<pollfd> ps;
        for (int fd : fds) ps.push_back({fd, POLLIN, 0});
        ::poll(ps.data(), ps.size(), 20);
        for (size_t i = ps.size(); i-- > 0;) {
            if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[512];
            const ssize_t got = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) {
                ::close(ps[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                continue;
            }
            // A ping (opcode 9) is answered; a closing frame ends it.
            if ((buf[0] & 0x0f) == 9)
                send_all(ps[i].fd, client_frame(10, std::string(buf + 2, buf[1] & 0x7f)));
        }
        if (kind == attack::slowloris && clock_type::now() - last_trickle > 200ms) {
            last_trickle = clock_type::now();
            for (int fd : fds) send_all(fd, "X-Trickle: 1\r\n");
        }
    }
    for (int fd : fds) ::close(fd);
}

bool healthz_answers(int port) {
    const int fd = connect_http(port);
    if (fd < 0) return false;
    send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n\r\n");
    const std::string answer = read_some(fd, 5s);
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

bool console_logs_in(int port) {
    try {
        e2e::ws_client c(port);
        return c.login(e2e::kAlice).contains("data");
    } catch (const std::exception&) {
        return false;
    }
}

struct attack_case {
    const char* name;
    attack kind;
};
void PrintTo(const attack_case& c, std::ostream* os) {
    *os << c.name;
}

class HeldConnections : public ::testing::TestWithParam<attack_case> {
  protected:
    void TearDown() override { dev_.stop(); }
    e2e::device dev_;
};

TEST_P(HeldConnections, ALegitimateClientGetsThroughWhileTheyRun) {
    // All places open to one peer: the attack and the clients are one user.
    dev_.host_args = {"--max-http-connections", "400", "--max-http-connections-per-peer", "400"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread attacker(run_attack, GetParam().kind, dev_.http_port(), 450, std::cref(stop),
                         std::ref(opened));
    // Until the attack holds every place.
    EXPECT_TRUE(testsupport::wait_until([&] { return opened.load() >= 400; }, 20s));
    // A prober and a console that logs in anew, five times a second each
    // (a console logs in once; the login pace allows 10 first logins a
    // second).
    int sent = 0, served = 0;
    const auto t0 = clock_type::now();
    for (auto tick = t0; tick - t0 < 5s; tick += 200ms) {
        std::this_thread::sleep_until(tick);
        sent += 2;
        served += healthz_answers(dev_.http_port());
        served += console_logs_in(dev_.http_port());
    }
    stop = true;
    attacker.join();
    std::printf(
        "[ figures  ] %s: %d of %d legitimate requests served in 5 s; the attack "
        "opened %ld connections\n",
        GetParam().name, served, sent, opened.load());
    EXPECT_EQ(served, sent);
    EXPECT_GT(opened.load(), 450) << "the attack never had to come back";
}

INSTANTIATE_TEST_SUITE_P(Attacks, HeldConnections,
                         ::testing::Values(attack_case{"HoldWebSockets", attack::hold_websockets},
                                           attack_case{"Slowloris", attack::slowloris}),
                         [](const ::testing::TestParamInfo<attack_case>& p) {
                             return p.param.name;
                         });

class Deadlines : public ::testing::Test {
  protected:
    void TearDown() override { dev_.stop(); }
    e2e::device dev_;
};

// A WebSocket that does not log in, and a request that is never whole, are
// closed at their deadline (1008 for the WebSocket); a close code above
// 4999 is answered 1002.
TEST_F(Deadlines, HeldConnectionsAreClosedAndBadCloseCodesAnswered1002) {
    dev_.host_args = {"--ws-login-timeout", "1", "--http-header-timeout", "1"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    const int ws = open_websocket(dev_.http_port());
    ASSERT_GE(ws, 0);
    std::string frame = read_some(ws, 10s);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88) << "a closing frame";
    EXPECT_EQ((static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]),
              1008);
    ::close(ws);

    const int slow = connect_http(dev_.http_port());
    ASSERT_GE(slow, 0);
    send_all(slow, "GET / HTTP/1.1\r\n");
    const auto t0 = clock_type::now();
    bool closed = false;
    while (!closed && clock_type::now() - t0 < 10s) {
        send_all(slow, "X-Trickle: 1\r\n");
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char c;
            closed = ::recv(slow, &c, 1, MSG_DONTWAIT) <= 0;
        }
    }
    EXPECT_TRUE(closed) << "a trickled request held its connection for 10 s";
    ::close(slow);

    const struct {
        uint16_t sent;
        uint16_t answered;
    } codes[] = {{1000, 1000}, {4000, 4000}, {5000, 1002}, {65535, 1002}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.sent);
        const int fd = open_websocket(dev_.http_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, client_frame(8, std::string{static_cast<char>(c.sent >> 8),
                                                             static_cast<char>(c.sent & 0xff)})));
        const std::string answer = read_some(fd, 5s);
        ASSERT_GE(answer.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88);
        EXPECT_EQ(
            (static_cast<unsigned char>(answer[2]) << 8) | static_cast<unsigned char>(answer[3]),
            c.answered);
        ::close(fd);
    }
}

// With every place held by a logged-in console, a new connection is
// answered 503 (with Retry-After) and no console is closed for it.
TEST_F(Deadlines, WhenEveryPlaceIsLoggedInANewConnectionIsAnswered503) {
    dev_.host_args = {"--max-http-connections", "3"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    std::vector<std::unique_ptr<e2e::ws_client>> consoles;
    for (int i = 0; i < 3; ++i) {
        consoles.push_back(std::make_unique<e2e::ws_client>(dev_.http_port()));
        ASSERT_TRUE(consoles.back()->login(e2e::kAlice).contains("data"));
    }
    const int fd = connect_http(dev_.http_port());
    ASSERT_GE(fd, 0);
    const std::string answer = read_some(fd, 5s);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos);
    for (auto& c : consoles)
        EXPECT_TRUE(c->call({{"method", "configuration.is_changed"}}).contains("data"));
}

// Started with a hard descriptor limit of 300, the default cap of 512 is
// lowered to what fits beside the 128 kept for everything else, and the
// start says so; with a soft limit alone, it is raised instead.
TEST_F(Deadlines, TheCapIsFittedToTheDescriptorLimitAtStart) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit(1)";
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    const struct {
        const char* limit;
        bool lowered;
    } cases[] = {{"--nofile=300:300", true}, {"--nofile=300:4096", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string log = testsupport::root() + "/limited.log";
        ::unlink(log.c_str());
        const pid_t p = testsupport::spawn("/usr/bin/prlimit",
                                           {c.limit, WEBCONFIGD_BIN, "--plugin", CONFIG_PLUGIN_SO,
                                            "--socket", testsupport::root() + "/limited.sock",
                                            "--http", "127.0.0.1:0", "--session-file", "none"},
                                           log);
        const bool started = testsupport::wait_until(
            [&] { return testsupport::read_file(log).find("HTTP on http") != std::string::npos; },
            10s);
        ::kill(p, SIGTERM);
        testsupport::wait_exit(p, 10s);
        ASSERT_TRUE(started) << testsupport::read_file(log);
        const bool warned = testsupport::read_file(log).find(
                                "leaves room for 172, with 128 kept for the client sockets and "
                                "the plug-in; the cap is 172") != std::string::npos;
        EXPECT_EQ(warned, c.lowered) << testsupport::read_file(log);
    }
}

// Two Host or two Origin headers are refused, whichever comes first.
TEST_F(Deadlines, DuplicateHostOrOriginHeadersAreRefused) {
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    const std::string own = "Host: 127.0.0.1:" + std::to_string(dev_.http_port()) + "\r\n";
    const std::string origin =
        "Origin: http://127.0.0.1:" + std::to_string(dev_.http_port()) + "\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const struct {
        const char* what;
        std::string head;
        const char* status;
    } cases[] = {
        {"one Host", "GET /healthz HTTP/1.1\r\n" + own, "HTTP/1.1 200"},
        {"two Hosts, the good one first",
         "GET /healthz HTTP/1.1\r\n" + own + "Host: evil.example\r\n", "HTTP/1.1 400"},
        {"two Hosts, the same", "GET /healthz HTTP/1.1\r\n" + own + own, "HTTP/1.1 400"},
        {"two Origins, the good one first",
         "GET /ws HTTP/1.1\r\n" + own + origin + "Origin: http://evil.example\r\n" + upgrade,
         "HTTP/1.1 400"},
        {"one Origin", "GET /ws HTTP/1.1\r\n" + own + origin + upgrade, "HTTP/1.1 101"},
    };
    // /healthz answers 503 until the management service has answered once.
    const auto healthy = [&] {
        const int fd = connect_http(dev_.http_port());
        if (fd < 0) return false;
        send_all(fd, cases[0].head + "\r\n");
        const bool ok = read_some(fd, 5s).substr(0, 12) == "HTTP/1.1 200";
        ::close(fd);
        return ok;
    };
    ASSERT_TRUE(testsupport::wait_until(healthy, 20s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_http(dev_.http_port());
        ASSERT_GE(fd, 0);
        send_all(fd, c.head + "\r\n");
        EXPECT_EQ(read_some(fd, 5s).substr(0, 12), c.status);
        ::close(fd);
    }
}

// Another local user that holds its whole share of places makes room only
// with its own connections: the root user's connections stay open.
TEST_F(Deadlines, OnePeerMakesRoomOnlyWithItsOwnConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    // webconfigd asks the kernel's socket diagnostics who owns a peer's
    // socket; without them (qemu-user has none) every loopback client is one
    // peer, as the host's docs say.
    const int diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) GTEST_SKIP() << "no socket diagnostics here: " << std::strerror(errno);
    ::close(diag);
    dev_.host_args = {"--max-http-connections-per-peer", "10"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    std::vector<int> own;
    for (int i = 0; i < 5; ++i) {
        own.push_back(connect_http(dev_.http_port()));
        ASSERT_GE(own.back(), 0);
        send_all(own.back(), "GET / HTTP/1.1\r\n");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) {
            const int fd = connect_http(dev_.http_port());
            if (fd < 0) ::_exit(3);
            send_all(fd, "GET / HTTP/1.1\r\n");
            fds.push_back(fd);
        }
        // The server closes its own oldest ones: all but the newest 10.
        int closed = 0;
        std::vector<bool> gone(fds.size(), false);
        const auto end = clock_type::now() + 10s;
        while (closed < 30 && clock_type::now() < end) {
            std::vector<pollfd> ps;
            std::vector<size_t> at;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!gone[i]) {
                    ps.push_back({fds[i], POLLIN, 0});
                    at.push_back(i);
                }
            if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
            for (size_t k = 0; k < ps.size(); ++k) {
                char c;
                if (ps[k].revents && ::recv(ps[k].fd, &c, 1, MSG_DONTWAIT) <= 0) {
                    gone[at[k]] = true;
                    ++closed;
                }
            }
        }
        ::_exit(closed >= 30 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other user kept more than 10";
    for (int fd : own) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "root's connection was closed for another user";
        ::close(fd);
    }
}

}  // namespace
