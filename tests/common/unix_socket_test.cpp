#include "unix_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string temp_dir() {
    const char* root = std::getenv("CONFIG_PLUGIN_ROOT");
    return root && *root ? root : "/tmp";
}

TEST(UnixSocket, AddressTakesEveryPathThatFitsAndRefusesTheRest) {
    const size_t max = sizeof(sockaddr_un::sun_path) - 1;
    struct fill_case {
        const char* what;
        std::string path;
        bool ok;
    } const cases[] = {
        {"ordinary path", "/run/x.sock", true},
        {"longest that fits", std::string(max, 'a'), true},
        {"one byte too long", std::string(max + 1, 'a'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        sockaddr_un addr;
        std::string error;
        EXPECT_EQ(cp::fill_unix_address(c.path, addr, &error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(std::string(addr.sun_path), c.path) << c.what;
            EXPECT_EQ(addr.sun_family, AF_UNIX) << c.what;
        } else {
            EXPECT_FALSE(error.empty()) << c.what;
        }
    }
}

TEST(UnixSocket, ConnectReachesAListenerAndNamesThePathWhenNothingListens) {
    const std::string path = temp_dir() + "/unix_socket_test.sock";
    ::unlink(path.c_str());
    std::string error;
    EXPECT_FALSE(cp::connect_unix(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;

    cp::unique_fd server = cp::listen_unix(path, 4, &error);
    ASSERT_TRUE(server) << error;
    cp::unique_fd client = cp::connect_unix(path, &error);
    ASSERT_TRUE(client) << error;
    cp::unique_fd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(::write(client.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(accepted.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // A second listener on a live path is refused, not silently rebound.
    EXPECT_FALSE(cp::listen_unix(path, 4, &error));
    ::unlink(path.c_str());
}

// Before a bind: only a socket file that nobody accepts on is removed; a
// live server's socket and a file that is not a socket stay.
TEST(UnixSocket, ClearStaleRemovesOnlyADeadServersSocket) {
    const std::string dir = temp_dir();
    const std::string nothing = dir + "/stale_nothing.sock";
    const std::string regular = dir + "/stale_regular.sock";
    const std::string live = dir + "/stale_live.sock";
    const std::string dead = dir + "/stale_dead.sock";
    for (const auto* p : {&nothing, &regular, &live, &dead}) ::unlink(p->c_str());

    std::ofstream(regular) << "not a socket\n";
    std::string error;
    cp::unique_fd server = cp::listen_unix(live, 4, &error);
    ASSERT_TRUE(server) << error;
    // A server that went away without removing its socket file.
    ASSERT_TRUE(cp::listen_unix(dead, 4, &error)) << error;

    struct stale_case {
        const char* what;
        const std::string& path;
        cp::stale_socket expected;
        bool exists_after;
    } const cases[] = {
        {"nothing there", nothing, cp::stale_socket::none, false},
        {"a regular file", regular, cp::stale_socket::not_a_socket, true},
        {"a live server's socket", live, cp::stale_socket::in_use, true},
        {"a dead server's socket", dead, cp::stale_socket::removed, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp::clear_stale_unix_socket(c.path), c.expected) << c.what;
        struct stat st {};
        EXPECT_EQ(::lstat(c.path.c_str(), &st) == 0, c.exists_after) << c.what;
    }
    // The live server still takes connections.
    EXPECT_TRUE(cp::connect_unix(live, &error)) << error;
    for (const auto* p : {&regular, &live}) ::unlink(p->c_str());
}

// A path one byte too long is refused by every helper, and nothing is
// created at the path it would have been cut to.
TEST(UnixSocket, TooLongPathCreatesNoSocketAtItsCutName) {
    std::string path = temp_dir() + "/";
    path +=
        std::string(path.size() <= cp::kUnixPathMax ? cp::kUnixPathMax + 1 - path.size() : 1, 'x');
    const std::string cut = path.substr(0, cp::kUnixPathMax);
    ::unlink(cut.c_str());
    std::string error;
    EXPECT_FALSE(cp::listen_unix(path, 4, &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
    EXPECT_FALSE(cp::connect_unix(path, &error));
    struct stat st {};
    EXPECT_NE(::lstat(cut.c_str(), &st), 0) << cut;
}

// The name read back from an address the kernel filled: the bound path with
// the length a datagram receiver sees, and empty for an unnamed or an
// abstract socket.
TEST(UnixSocket, AddressPathReadsWhatTheKernelReports) {
    const std::string path = temp_dir() + "/unix_socket_name.sock";
    ::unlink(path.c_str());
    cp::unique_fd named(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    ASSERT_TRUE(cp::fill_unix_address(path, addr));
    ASSERT_EQ(::bind(named.get(), reinterpret_cast<const sockaddr*>(&addr),
                     cp::unix_address_length(path)),
              0);

    cp::unique_fd unnamed(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    cp::unique_fd abstract(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un abstract_addr{};
    abstract_addr.sun_family = AF_UNIX;
    const char abstract_name[] = "\0unix_socket_test";
    std::memcpy(abstract_addr.sun_path, abstract_name, sizeof abstract_name - 1);
    ASSERT_EQ(
        ::bind(abstract.get(), reinterpret_cast<const sockaddr*>(&abstract_addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof abstract_name - 1)),
        0);

    struct name_case {
        const char* what;
        int fd;
        std::string name;
    } const cases[] = {
        {"bound at a path", named.get(), path},
        {"unnamed", unnamed.get(), ""},
        {"abstract", abstract.get(), ""},
    };
    for (const auto& c : cases) {
        sockaddr_un got;
        socklen_t len = sizeof got;
        ASSERT_EQ(::getsockname(c.fd, reinterpret_cast<sockaddr*>(&got), &len), 0) << c.what;
        EXPECT_EQ(cp::unix_address_path(got, len), c.name) << c.what;
    }
    // What the kernel reports for the named socket is the length given at bind.
    sockaddr_un got;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockname(named.get(), reinterpret_cast<sockaddr*>(&got), &len), 0);
    EXPECT_EQ(len, cp::unix_address_length(path));
    ::unlink(path.c_str());
}

}  // namespace

// The peer of a connection is the process that made it; a descriptor the
// kernel knows no peer of is named as unknown, never as someone.
TEST(UnixSocket, PeerIsTheConnectingProcessAndUnknownWithoutOne) {
    const std::string path = temp_dir() + "/peer.sock";
    ::unlink(path.c_str());
    std::string error;
    cp::unique_fd listener = cp::listen_unix(path, 4, &error);
    ASSERT_TRUE(listener) << error;
    cp::unique_fd client = cp::connect_unix(path, &error);
    ASSERT_TRUE(client) << error;
    cp::unique_fd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);

    const auto peer = cp::unix_peer_of(accepted.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(cp::unix_peer_name(peer),
              "uid " + std::to_string(::getuid()) + " pid " + std::to_string(::getpid()));

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    cp::unique_fd r(pipe_fds[0]), w(pipe_fds[1]);
    for (const int fd : {-1, r.get()}) {
        SCOPED_TRACE(fd);
        EXPECT_FALSE(cp::unix_peer_of(fd));
        EXPECT_EQ(cp::unix_peer_name(cp::unix_peer_of(fd)), "unknown local peer");
    }
    ::unlink(path.c_str());
}
