// Publisher connections held past what the daemon's descriptors allow: a
// daemon started under a 200-descriptor limit, 300 connections to the maep
// socket that are held open. The cap refuses the ones past it at once, so
// accepting neither spins nor floods the log, clients still get in and the
// other publisher sockets still deliver.
//
// PUBLISHER_FLOOD_SECONDS sets the window (default 5).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "e2e_support.h"
#include "publish_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr rlim_t kDescriptorLimit = 200;
constexpr int kHeld = 300;

long file_size(const std::string& path) {
    return static_cast<long>(testsupport::read_file(path).size());
}

// What a publisher connection is told before the server closes it or
// `timeout` passes: "1234" when it is served, "" when it is refused.
std::string greeting_of(int fd, std::chrono::milliseconds timeout = 5s) {
    std::string got;
    const auto end = clock_type::now() + timeout;
    while (got.size() < 4 && clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char b[4];
        const ssize_t n = ::recv(fd, b, 4 - got.size(), 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
    }
    return got;
}

class PublisherFlood : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int fd : held_) ::close(fd);
        dev_.stop();
    }
    e2e::device dev_;
    std::vector<int> held_;
};

TEST_F(PublisherFlood, HeldConnectionsPastTheCapCostNothingAndClientsStillGetIn) {
    const char* env = std::getenv("PUBLISHER_FLOOD_SECONDS");
    const auto window = std::chrono::seconds(env ? std::atoi(env) : 5);
    // The daemon starts under the small limit (it inherits this process's
    // soft limit); this process takes its own back for the connections.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    const rlimit small{kDescriptorLimit, mine.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    const bool started = dev_.start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_TRUE(started) << "see the logs under " << testsupport::root();
    rlimit more = mine;
    more.rlim_cur = std::max<rlim_t>(mine.rlim_cur, std::min<rlim_t>(kHeld + 200, mine.rlim_max));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
    const pid_t pid = dev_.host_pid();
    const std::string log = testsupport::root() + "/webconfigd.log";
    const std::string maep = devpaths::resolve(devpaths::kMaepSocket);

    const double cpu_start = e2e::cpu_seconds(pid);
    const long log_start = file_size(log);
    const auto start = clock_type::now();
    for (int i = 0; i < kHeld; ++i) {
        cp::unique_fd fd = cp::connect_unix(maep);
        if (fd) held_.push_back(fd.release());
    }
    std::this_thread::sleep_until(start + window);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = e2e::cpu_seconds(pid) - cpu_start;
    const long log_bytes = file_size(log) - log_start;
    std::printf(
        "[ figures  ] %d held maep connections: %.2f s of CPU and %ld log bytes in %.1f s\n", kHeld,
        cpu, log_bytes, seconds);
    EXPECT_LT(cpu, 0.1 * seconds + 0.5) << "accepting spins";
    EXPECT_LT(log_bytes, 2000 * static_cast<long>(seconds) + 4000) << "the log is flooded";

    // Clients get in, and the other sockets deliver, while all are held.
    e2e::socket_client client(dev_.socket());
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.login(e2e::kAlice).contains("data"));
    ASSERT_EQ(client.call({{"method", "subscribe"}, {"sub_id", 1}}), e2e::json({{"sub_id", 1}}));
    const std::string text = R"({"info":[],"name":"FLOOD_PROBE","type":1})";
    EXPECT_TRUE(publish::publish_alarm(text).ok);
    EXPECT_TRUE(client.wait_for(text));
}

// --max-publisher-connections reaches the plug-in through its environment
// and wins over a CONFIG_PLUGIN_MAX_PUBLISHERS the daemon inherited: each
// publisher socket serves that many, the next one is closed ungreeted.
TEST_F(PublisherFlood, TheDaemonsFlagSetsThePlugInsCapPerSocket) {
    const char* inherited = std::getenv("CONFIG_PLUGIN_MAX_PUBLISHERS");
    const std::string saved = inherited ? inherited : "";
    ASSERT_EQ(::setenv("CONFIG_PLUGIN_MAX_PUBLISHERS", "50", 1), 0);
    dev_.host_args = {"--max-publisher-connections", "2"};
    const bool started = dev_.start();
    if (inherited)
        ::setenv("CONFIG_PLUGIN_MAX_PUBLISHERS", saved.c_str(), 1);
    else
        ::unsetenv("CONFIG_PLUGIN_MAX_PUBLISHERS");
    ASSERT_TRUE(started) << "see the logs under " << testsupport::root();
    for (const char* socket : {devpaths::kMaepSocket, devpaths::kMgrApiWsSocket}) {
        SCOPED_TRACE(socket);
        std::vector<cp::unique_fd> served;
        for (int i = 0; i < 2; ++i) {
            served.push_back(cp::connect_unix(devpaths::resolve(socket)));
            ASSERT_TRUE(served.back());
            EXPECT_EQ(greeting_of(served.back().get()), "1234");
        }
        cp::unique_fd refused = cp::connect_unix(devpaths::resolve(socket));
        ASSERT_TRUE(refused);
        EXPECT_EQ(greeting_of(refused.get()), "");
    }
    EXPECT_NE(testsupport::read_file(testsupport::root() + "/webconfigd.log")
                  .find("open, the limit is 2 (CONFIG_PLUGIN_MAX_PUBLISHERS)"),
              std::string::npos);
}

}  // namespace
