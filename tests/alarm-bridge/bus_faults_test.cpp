// The bridge's failures of the bus library, through the plug-in's own
// start and stop (load, init, unload): each is logged once, as an error of
// alarm_handler_server, and ends the bridge without ending the plug-in. The
// bus calls that fail are replaced in this binary by a scripted stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "config-plugin.h"
#include "device_paths.h"
#include "intake_support.h"
#include "lsyslog.h"
#include "peers.h"
#include "test_support.h"
#include "vorn.h"

namespace {
// What the stand-in answers: 0, or the errno of a failure.
std::atomic<int> g_init_error{0};
std::atomic<int> g_io_error{0};
std::atomic<int> g_deinit_error{0};
std::atomic<int> g_init_calls{0};
std::atomic<int> g_io_calls{0};
std::atomic<int> g_deinit_calls{0};
}  // namespace

extern "C" {
vorn_result_t vorn_init(int, int, const vorn_opts_t*) {
    ++g_init_calls;
    if (const int e = g_init_error.load()) return vorn_result_t{false, static_cast<uint64_t>(e)};
    return vorn_result_t{true, 0x5a5a};
}
vorn_result_t vorn_io_loop(vorn_handle_t, int timeout_ms) {
    ++g_io_calls;
    if (const int e = g_io_error.load()) return vorn_result_t{false, static_cast<uint64_t>(e)};
    // A quiet bus: the wait runs out (kept short here).
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
    return vorn_result_t{true, 0};
}
vorn_result_t vorn_deinit(vorn_handle_t) {
    ++g_deinit_calls;
    if (const int e = g_deinit_error.load()) return vorn_result_t{false, static_cast<uint64_t>(e)};
    return vorn_result_t{true, 0};
}
}

namespace {

using testsupport::LogCapture;

struct bus_fault {
    const char* name;
    int init_error, io_error, deinit_error;
    const char* line;
    bool ends_by_itself;  // the bridge ends before unload
    bool io_called, deinit_called;
};
void PrintTo(const bus_fault& f, std::ostream* os) {
    *os << f.name;
}

class BusFaults : public ::testing::TestWithParam<bus_fault> {
  protected:
    void SetUp() override {
        SYSLOG_set_level(7);
        ASSERT_TRUE(peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok);
        g_init_calls = g_io_calls = g_deinit_calls = 0;
    }
    void TearDown() override { g_init_error = g_io_error = g_deinit_error = 0; }
};

TEST_P(BusFaults, AFailedBusCallIsLoggedOnceAndEndsOnlyTheBridge) {
    const auto& f = GetParam();
    g_init_error = f.init_error;
    g_io_error = f.io_error;
    g_deinit_error = f.deinit_error;
    LogCapture log;
    intake::HostLoop host;
    iplugin* plugin = load();
    ASSERT_TRUE(plugin->init(host.loop()));
    if (f.ends_by_itself) {
        EXPECT_TRUE(log.wait_for(LogCapture::Line::kSyslog, std::string("%WEB-E-ERR: ") + f.line));
    } else {
        EXPECT_TRUE(testsupport::wait_until([] { return g_io_calls.load() >= 2; }));
    }
    // The plug-in goes on: its answer to a client is unchanged.
    auto* cp = static_cast<config_plugin*>(plugin);
    EXPECT_EQ(cp->json_error("x").dump(), R"({"error":{"code":1,"message":"x"}})");
    unload(plugin);

    size_t errors = 0;
    for (const auto& line : log.matching(LogCapture::Line::kLogger, f.line))
        errors += line.level == 4 && line.text.find(":alarm_handler_server]") != std::string::npos;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kSyslog, std::string("%WEB-E-ERR: ") + f.line), 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kSyslog, "%WEB-D-DEBUG: alarm-handler.cpp:"), 1u)
        << "the error's debug twin";
    EXPECT_EQ(g_init_calls.load(), 1);
    EXPECT_EQ(g_io_calls.load() > 0, f.io_called);
    EXPECT_EQ(g_deinit_calls.load(), f.deinit_called ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusFaults,
    ::testing::Values(bus_fault{"InitFails", ENOENT, 0, 0,
                                "vorn_init() failed: No such file or directory", true, false,
                                false},
                      bus_fault{"IoLoopFails", 0, EIO, 0,
                                "vorn_io_loop() failed: Input/output error", true, true, true},
                      bus_fault{"DeinitFails", 0, 0, EBADF,
                                "vorn_deinit() failed: Bad file descriptor", false, true, true}),
    [](const ::testing::TestParamInfo<bus_fault>& p) { return p.param.name; });

}  // namespace
