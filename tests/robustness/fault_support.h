#pragma once
// The fixture of the fault tests: a fresh device (mgrapi-sim and webconfigd
// with the plug-in) per test, with a short management API timeout so that
// outages show quickly, and a sender on the IPC bus.

#include <gtest/gtest.h>

#include "robust_support.h"
#include "vorn.h"

namespace robust {

// The host's management API timeout: short, so that outages are seen fast.
inline constexpr int kMgmtTimeoutMs = 1000;
inline const bool g_timeout_set = [] {
    setenv("MGRAPI2_TIMEOUT_MS", std::to_string(kMgmtTimeoutMs).c_str(), 1);
    return true;
}();

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_timeout_set);
        // The fault tests slow the service down, and the churn test holds
        // thousands of sessions of one user at once.
        dev_.sim_args = {"--debug-methods", "--max-sessions", "100000", "--max-sessions-per-user",
                         "100000"};
        ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    }
    void TearDown() override { dev_.stop(); }

    std::unique_ptr<checked_client> client(const e2e::user& u = e2e::kAlice) {
        auto c = std::make_unique<checked_client>();
        EXPECT_TRUE(c->connect(dev_.socket()));
        EXPECT_GT(c->login(u), 0);
        return c;
    }
    // Waits for a message containing `needle`; other messages are passed over.
    static bool wait_for(checked_client& c, const std::string& needle,
                         std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m) return false;
            if (m->find(needle) != std::string::npos) return true;
        }
        return false;
    }

    e2e::device dev_;
};

using e2e::bus_send;
using e2e::bus_try_send;

}  // namespace robust
