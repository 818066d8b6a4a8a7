// How long teardown waits for a poller worker blocked in a management API
// call: as long as the client's own timeout, whatever set it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "device_paths.h"
#include "lsyslog.h"
#include "mgr_api2.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "test_support.h"

namespace {

using testsupport::LogCapture;

// The environment's timeout is read once per process, at the first call:
// this binary starts with a short one, which the process then overrides.
const bool kShortEnvironmentTimeout = [] {
    setenv("MGRAPI2_TIMEOUT_MS", "100", 1);
    return true;
}();

TEST(TeardownBound, UnloadWaitsForAWorkerAsLongAsTheClientTimeoutThatIsSet) {
    ASSERT_TRUE(kShortEnvironmentTimeout);
    SYSLOG_set_level(7);
    mgrapi2::set_timeout_ms(1500);
    coretest::fake_mgr_service service(devpaths::resolve("/var/sockets/mgr_api.sock"));
    auto* plugin = static_cast<config_plugin*>(load());
    auto ch = coretest::make_channel(1);
    // A hung management service.
    ASSERT_TRUE(coretest::start_held_change_cycle(*plugin, service, ch.channel));

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    unload(plugin);
    std::printf("[ figures  ] unload with a worker in a 1500 ms call: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    // The worker's call gave up within the bound, so none was left behind.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "a poller worker still runs"), 0u);
    EXPECT_TRUE(ch.transport->writes().empty());

    // The poller is free for the next instance at once.
    mgrapi2::set_timeout_ms(0);
    service.release();
    auto* next = static_cast<config_plugin*>(load());
    next->init_unpack_settings_client();
    next->add_channel(ch.channel);
    next->is_changed_poller(0);
    EXPECT_TRUE(testsupport::wait_until([&] { return ch.transport->writes().size() == 1; }));
    next->remove_channel(ch.channel);
    next->is_changed_poller(0);
    unload(next);
}

}  // namespace
