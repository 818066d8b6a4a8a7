// The loopback helpers that tests use to start servers on free ports.

#include "loopback.h"

#include <gtest/gtest.h>

#include <set>

namespace {

int bound_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    return fd;
}

TEST(Loopback, FreePortsLieBelowTheEphemeralRangeAndCanBeBound) {
    const auto [low, high] = loopback::ephemeral_ports();
    ASSERT_LE(low, high);
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        const int port = loopback::free_port();
        ASSERT_GT(port, 0);
        EXPECT_LT(port, low) << "a port outgoing connections may take";
        EXPECT_TRUE(loopback::port_bindable(port)) << port;
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1u) << "every call gave the same port";
}

TEST(Loopback, APortTakenIsNotBindable) {
    const int port = loopback::free_port();
    const int fd = bound_socket(port);
    EXPECT_FALSE(loopback::port_bindable(port));
    ::close(fd);
}

// A socket bound to a port and connected to that same port, with nobody
// listening, is connected to itself (TCP's simultaneous open). A probe for a
// server that ends up like this must not be taken for the server.
TEST(Loopback, ASocketConnectedToItselfIsNoServer) {
    const int port = loopback::free_port();
    const int fd = bound_socket(port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(loopback::connected_to_itself(fd));
    ::close(fd);

    // A real server, on a port of its own (the first one lingers in TIME_WAIT).
    const int served = loopback::free_port();
    const int listener = bound_socket(served);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int client = loopback::connect_tcp(served);
    ASSERT_GE(client, 0);
    EXPECT_FALSE(loopback::connected_to_itself(client));
    EXPECT_TRUE(loopback::tcp_accepting(served));
    ::close(client);
    ::close(listener);
    EXPECT_FALSE(loopback::tcp_accepting(served));
}

}  // namespace
