// webcfg's socket client against a stand-in for webconfigd: what one text
// may hold, and what happens to a peer that never sends the delimiter.
#include "client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>

#include "client_stream.h"
#include "fake_daemon.h"

namespace {

using namespace std::chrono_literals;
using fakedaemon::fake_daemon;

TEST(WebcfgClient, ATextOfTheLongestSizeArrivesWhole) {
    const std::string longest(webcfg::kMaxText, 'x');
    fake_daemon daemon(
        "longest", fake_daemon::answer_once(longest + client_stream::kDelimiter + "{\"after\":1}"));
    ASSERT_TRUE(daemon.listening());
    webcfg::client c;
    std::string error;
    ASSERT_TRUE(c.connect(daemon.path(), error)) << error;
    ASSERT_TRUE(c.send("{}", error)) << error;
    const auto first = c.receive(20s, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->size(), longest.size());
    EXPECT_EQ(*first, longest);
    const auto second = c.receive(20s, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(*second, "{\"after\":1}");
}

// Both ways of reading: receive() (webcfg) and read_available() with
// take_buffered() (the relay, which polls the socket itself).
struct reader_case {
    const char* what;
    // Reads until the connection fails; the error.
    std::function<std::string(webcfg::client&)> read_until_failed;
};

class WebcfgClientEndless : public ::testing::TestWithParam<reader_case> {};

TEST_P(WebcfgClientEndless, ATextWithoutEndIsCutOffAtTheLimitAndTheConnectionIsLost) {
    fake_daemon daemon(std::string("endless-") + GetParam().what, fake_daemon::endless_text);
    ASSERT_TRUE(daemon.listening());
    webcfg::client c;
    std::string error;
    ASSERT_TRUE(c.connect(daemon.path(), error)) << error;
    ASSERT_TRUE(c.send("{}", error)) << error;
    error = GetParam().read_until_failed(c);
    EXPECT_NE(error.find("longer than " + std::to_string(webcfg::kMaxText) + " bytes"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("without its delimiter"), std::string::npos) << error;
    EXPECT_FALSE(c.take_buffered());
    // The connection stays given up: every later read says so again.
    std::string again;
    EXPECT_FALSE(c.receive(1s, again));
    EXPECT_EQ(again, error);
    EXPECT_FALSE(c.read_available(again));
    EXPECT_EQ(again, error);
    // The peer sees the end of the connection, having written little more
    // than the limit (what the socket's buffers hold on top).
    ASSERT_TRUE(testsupport::wait_until([&] { return daemon.connections() == 1; }, 10s));
    EXPECT_GT(daemon.first_sent(), webcfg::kMaxText);
    EXPECT_LT(daemon.first_sent(), webcfg::kMaxText + (size_t{8} << 20));
}

INSTANTIATE_TEST_SUITE_P(Readers, WebcfgClientEndless,
                         ::testing::Values(reader_case{"receive",
                                                       [](webcfg::client& c) {
                                                           std::string error;
                                                           for (int i = 0;
                                                                i < 1000 && error.empty(); ++i)
                                                               EXPECT_FALSE(c.receive(20s, error));
                                                           return error;
                                                       }},
                                           reader_case{"read_available",
                                                       [](webcfg::client& c) {
                                                           std::string error;
                                                           for (;;) {
                                                               pollfd p{c.fd(), POLLIN, 0};
                                                               if (::poll(&p, 1, 20000) <= 0)
                                                                   return std::string("poll");
                                                               if (!c.read_available(error))
                                                                   return error;
                                                               EXPECT_FALSE(c.take_buffered());
                                                           }
                                                       }}),
                         testsupport::CaseName{});

}  // namespace
