// How long teardown waits for a poller worker blocked in a management API
// call: until the call ends, but no longer than the plug-in's own bound; a
// worker that outlives the bound is left behind and never reaches the
// destroyed instance.

#include <gtest/gtest.h>

#include "device_paths.h"
#include "lsyslog.h"
#include "mgr_api2.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "test_support.h"

namespace {

using testsupport::LogCapture;

constexpr const char* kLeftBehind =
    "%WEB-E-ERR: teardown: a poller worker still runs, leaving it behind";

// The poller is free for the next instance: its next cycle delivers.
void expect_poller_free_again(coretest::fake_mgr_service& service) {
    service.release();
    auto* next = static_cast<config_plugin*>(load());
    auto ch = coretest::make_channel(2);
    next->init_unpack_settings_client();
    next->add_channel(ch.channel);
    EXPECT_TRUE(testsupport::wait_until([&] {
        next->is_changed_poller(0);
        return ch.transport->writes().size() == 1;
    }));
    next->remove_channel(ch.channel);
    next->is_changed_poller(0);
    unload(next);
}

// A hung management service; the client gives up after `client_timeout_ms`,
// teardown waits at most `bound`.
struct bound_case {
    const char* what;
    int client_timeout_ms;
    std::chrono::milliseconds bound;
    bool left_behind;
};

TEST(TeardownBound, UnloadWaitsForAWorkerUntilItsCallEndsOrTheBoundPasses) {
    SYSLOG_set_level(7);
    EXPECT_EQ(config_plugin::kWorkerWaitBound, std::chrono::milliseconds(6000))
        << "the client's 5 s default and a second for the delivery";
    const bound_case cases[] = {
        {"the call ends first", 800, config_plugin::kWorkerWaitBound, false},
        {"the bound passes first", 2000, std::chrono::milliseconds(200), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mgrapi2::set_timeout_ms(c.client_timeout_ms);
        coretest::fake_mgr_service service(devpaths::resolve("/var/sockets/mgr_api.sock"));
        auto* plugin = static_cast<config_plugin*>(load());
        plugin->worker_wait_bound = c.bound;
        auto ch = coretest::make_channel(1);
        ASSERT_TRUE(coretest::start_held_change_cycle(*plugin, service, ch.channel));

        LogCapture log;
        unload(plugin);
        // Without the line, unload returned only once the worker had ended.
        EXPECT_EQ(log.count(LogCapture::Line::kSyslog, kLeftBehind), c.left_behind ? 1u : 0u);
        mgrapi2::set_timeout_ms(0);
        expect_poller_free_again(service);
        EXPECT_TRUE(ch.transport->writes().empty()) << "a worker reached the destroyed instance";
    }
}

}  // namespace
