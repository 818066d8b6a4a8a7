// Publisher connections held past what the daemon's descriptors allow: a
// daemon started under a 200-descriptor limit, 300 connections to the maep
// socket that are held open. The cap refuses the ones past it at once, so
// accepting neither spins nor floods the log, clients still get in and the
// other publisher sockets still deliver.
//
// PUBLISHER_FLOOD_SECONDS sets the window (default 5).

#include <gtest/gtest.h>
#include <sys/resource.h>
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

}  // namespace
