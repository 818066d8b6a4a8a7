// The watchdog's rhythm as a supervisor sees it: the heartbeat file of the
// running daemon shows the keep-alive armed at start-up, the first one
// about 10 s later and then one every 10 s. Real time, about 21 s; it runs
// beside the other tests.

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "supervision.h"

namespace {

using namespace std::chrono_literals;

// The heartbeat of `pid` once it has counted `count` keep-alives.
bool heartbeat_at(pid_t pid, int64_t count, sv_heartbeat_t& hb, std::chrono::seconds within) {
    return testsupport::wait_until(
        [&] { return supervision_heartbeat_read(pid, &hb) == 0 && hb.count >= count; }, within);
}

TEST(EndToEndWatchdog, KeepAlivesComeTenSecondsAfterArmingAndEveryTenSecondsThen) {
    e2e::device dev;
    ASSERT_TRUE(dev.start()) << "see the logs under " << testsupport::root();
    const pid_t pid = dev.host_pid();

    // Start-up: the live signal (1) and the arming of the watchdog (2).
    sv_heartbeat_t armed{};
    ASSERT_TRUE(heartbeat_at(pid, 2, armed, 10s));
    ASSERT_EQ(armed.count, 2) << "a keep-alive came before the test could see the arming";
    EXPECT_EQ(armed.pid, pid);
    EXPECT_EQ(armed.state, 1);
    // The supervisor's period (its default, the record being zero) leaves
    // room for more than two keep-alive intervals.
    EXPECT_GE(armed.period_ms, 20000);
    EXPECT_EQ(armed.deadline_mono_ms, armed.last_mono_ms + armed.period_ms);

    sv_heartbeat_t first{}, second{};
    ASSERT_TRUE(heartbeat_at(pid, 3, first, 30s));
    ASSERT_TRUE(heartbeat_at(pid, 4, second, 30s));
    const int64_t to_first = first.last_mono_ms - armed.last_mono_ms;
    const int64_t between = second.last_mono_ms - first.last_mono_ms;
    std::printf("[ figures  ] first keep-alive %lld ms after arming, the next %lld ms later\n",
                static_cast<long long>(to_first), static_cast<long long>(between));
    // Generous bounds: the loop may start a little after the arming, and a
    // loaded machine fires a little late; a wrong period is far outside.
    EXPECT_GE(to_first, 9500);
    EXPECT_LE(to_first, 15000);
    EXPECT_GE(between, 9500);
    EXPECT_LE(between, 13000);
    // Each keep-alive moves the supervisor's deadline one period on.
    EXPECT_EQ(second.deadline_mono_ms, second.last_mono_ms + second.period_ms);
    EXPECT_EQ(dev.stop_host(), 0);
    dev.stop();
}

}  // namespace
