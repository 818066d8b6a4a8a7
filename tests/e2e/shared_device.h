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

// The shared device's management service stopped for the rest of one test
// (the pollers send nothing, so what the test sends is all there is) and
// started again when the test ends, also when a failed assertion ends it
// early: every later test needs it.
class sim_paused {
  public:
    sim_paused() { g_device->kill_sim(); }
    ~sim_paused() {
        if (!g_device->start_sim()) ADD_FAILURE() << "the management service did not start again";
    }
    sim_paused(const sim_paused&) = delete;
    sim_paused& operator=(const sim_paused&) = delete;
};

inline ::testing::Environment* const g_shared_device_env =
    ::testing::AddGlobalTestEnvironment(new shared_device_env);

}  // namespace e2e
