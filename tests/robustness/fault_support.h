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

// A configuration-manager notification to the bridge (peer 60); false
// when it cannot be sent (the bridge is not there).
inline bool bus_try_send(int command) {
    vorn_opts_t o;
    vorn_opts_init(&o, 1);
    o.own_peer_id = 2;
    o.log = vorn_log_null;
    const vorn_result_t h = vorn_init(1, 1, &o);
    if (!h.ok) return false;
    const auto handle = reinterpret_cast<vorn_handle_t>(h.value);
    const bool sent = vorn_msg_send(handle, 60, command, nullptr, 0).ok;
    vorn_deinit(handle);
    return sent;
}

inline void bus_send(int command) {
    vorn_opts_t o;
    vorn_opts_init(&o, 1);
    o.own_peer_id = 2;  // the configuration manager's row
    o.log = vorn_log_null;
    const vorn_result_t h = vorn_init(1, 1, &o);
    ASSERT_TRUE(h.ok);
    const auto handle = reinterpret_cast<vorn_handle_t>(h.value);
    EXPECT_TRUE(vorn_msg_send(handle, 60, command, nullptr, 0).ok);
    vorn_deinit(handle);
}

}  // namespace robust
