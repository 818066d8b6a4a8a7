#pragma once
// One device (simulator and webconfigd with the plug-in) for all tests of a
// binary: started before the first test, stopped after the last. Include it
// from the binary's one test file.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace e2e {

inline device* g_device = nullptr;

class shared_device_env : public ::testing::Environment {
  public:
    void SetUp() override {
        // These tests publish event after event, each on a connection of its
        // own; under a sanitizer the daemon sees the closes late, and more than
        // the default cap of publishers can be open for a moment.
        ::setenv("CONFIG_PLUGIN_MAX_PUBLISHERS", "160", 0);
        g_device = new device();
        ASSERT_TRUE(g_device->start()) << "see the logs under " << testsupport::root();
    }
    void TearDown() override {
        g_device->stop();
        delete g_device;
        g_device = nullptr;
    }
};

inline ::testing::Environment* const g_shared_device_env =
    ::testing::AddGlobalTestEnvironment(new shared_device_env);

}  // namespace e2e
