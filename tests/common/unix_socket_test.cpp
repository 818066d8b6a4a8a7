#include "unix_socket.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstdlib>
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

}  // namespace
