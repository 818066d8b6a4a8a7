#pragma once
// One device (simulator and webconfigd with the plug-in) for all tests of a
// binary: started before the first test, stopped after the last. Include it
// from the binary's one test file.

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {

inline device* g_device = nullptr;

class shared_device_env : public ::testing::Environment {
  public:
    void SetUp() override {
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
