#pragma once
// The pollers' test fixture: a plug-in, a scripted management service on the
// device's socket and recording channels, shared by pollers_test.cpp and
// pollers_order_test.cpp.

#include <gtest/gtest.h>

#include <deque>

#include "device_paths.h"
#include "lsyslog.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "test_support.h"

namespace coretest {

struct poller_case {
    const char* name;
    void (config_plugin::*tick)(unsigned long);
    const char* method;
    const char* started;
    const char* stopped;
};

inline const poller_case kChange{"is_changed", &config_plugin::is_changed_poller,
                                 "configuration.is_changed", "polling 'is_changed' has started",
                                 "polling 'is_changed' has stopped"};
inline const poller_case kEditMode{
    "edit_mode", &config_plugin::edit_mode_poller, "configuration.edit_mode.is_available",
    "polling 'is_available' has started", "polling 'is_available' has stopped"};

class Pollers : public ::testing::Test {
  protected:
    Pollers() : service(devpaths::resolve("/var/sockets/mgr_api.sock")) {}
    void SetUp() override {
        SYSLOG_set_level(7);
        plugin.init_unpack_settings_client();
    }
    void TearDown() override {
        // The poller flags are process-wide: leave both pollers stopped.
        service.release();
        wait_idle();
        for (auto& c : chans) plugin.remove_channel(c.channel);
        tick(kChange);
        tick(kEditMode);
    }

    void tick(const poller_case& p) { (plugin.*p.tick)(0); }
    void wait_idle() {
        ASSERT_TRUE(testsupport::wait_until([this] { return plugin.running_workers() == 0; }));
    }
    // One whole cycle: a tick, and the worker it started run to its end.
    void cycle(const poller_case& p) {
        const size_t before = service.request_count();
        tick(p);
        ASSERT_TRUE(testsupport::wait_until([&] { return service.request_count() > before; }));
        wait_idle();
    }
    coretest::test_channel& add(uint32_t id) {
        chans.push_back(coretest::make_channel(id));
        plugin.add_channel(chans.back().channel);
        return chans.back();
    }

    coretest::fake_mgr_service service;
    config_plugin plugin;
    std::deque<coretest::test_channel> chans;
    testsupport::LogCapture log;
};

}  // namespace coretest
