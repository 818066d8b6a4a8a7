// Entry points, start-up order, supervision calls and teardown safety. The
// supervision routines are replaced in this binary by recording fakes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "device_paths.h"
#include "hv/EventLoopThread.h"
#include "lsyslog.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "supervision.h"
#include "test_support.h"

namespace {
struct supervision_call {
    std::string what;
    const void* first = nullptr;
    const void* second = nullptr;
    int a = 0;
    int b = 0;
};
std::mutex g_calls_mutex;
std::vector<supervision_call> g_calls;
// When not 0, send_and_shift_timeout fails with this errno.
std::atomic<int> g_shift_errno{0};

void record(supervision_call c) {
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_calls.push_back(std::move(c));
}
std::vector<supervision_call> calls() {
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    return g_calls;
}
}  // namespace

extern "C" {
int global_event_fire(const char* event_name) {
    record({std::string("fire ") + event_name});
    return 0;
}
int send_signal_live(int a, int b) {
    record({"live", nullptr, nullptr, a, b});
    return 0;
}
int set_timeout(sv_timeout_t* timeout) {
    record({"set_timeout", timeout});
    return 0;
}
int send_and_shift_timeout(sv_timeout_t* timeout, sv_timeout_t* shift, int count) {
    record({"shift", timeout, shift, count});
    if (const int err = g_shift_errno.load()) {
        errno = err;
        return -1;
    }
    return 0;
}
}

namespace {

using testsupport::LogCapture;
using json = nlohmann::json;

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        SYSLOG_set_level(7);
        std::lock_guard<std::mutex> lock(g_calls_mutex);
        g_calls.clear();
    }
    std::vector<int> interval_periods(const config_plugin& plugin) {
        std::vector<int> out;
        for (const auto& t : plugin.armed_intervals()) out.push_back(t.interval_ms);
        return out;
    }
    LogCapture log;
};

TEST_F(Lifecycle, LoadAndUnloadWithoutInitLeaveNothingBehind) {
    iplugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_NE(dynamic_cast<config_plugin*>(plugin), nullptr);
    EXPECT_EQ(plugin->event_loop, nullptr);
    unload(plugin);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "loading plugin instance"), 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kSyslog, "removing plugin instance"), 1u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Lifecycle, UnloadOfNullOnlyLogs) {
    unload(nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sink, LogCapture::Line::kSyslog);
    EXPECT_EQ(lines[0].text.rfind("%WEB-D-DEBUG: config-plugin.cpp:", 0), 0u);
    EXPECT_NE(lines[0].text.find(": removing plugin instance"), std::string::npos);
    EXPECT_NE(lines[1].text.find("removing plugin instance [config-plugin.cpp:"),
              std::string::npos);
    EXPECT_NE(lines[1].text.find(":unload]\n"), std::string::npos);
}

// Start-up with the publisher sockets creatable, and with the alarm socket
// path blocked by a directory that cannot be removed.
struct start_case {
    const char* name;
    bool block_alarm_socket;
    std::vector<int> periods;
};
void PrintTo(const start_case& c, std::ostream* os) {
    *os << c.name;
}

class StartUp : public Lifecycle, public ::testing::WithParamInterface<start_case> {};

TEST_P(StartUp, InitFollowsItsOrderAndArmsWatchdogAndPollers) {
    const auto& c = GetParam();
    const std::string blocked = devpaths::resolve("/var/sockets/vorn_webs_alarm.sock");
    if (c.block_alarm_socket) {
        std::filesystem::remove(blocked);  // the socket file of an earlier start
        std::filesystem::create_directories(blocked + "/keep");
    }
    auto loop = std::make_shared<hv::EventLoop>();  // not running: timers stay queued
    iplugin* plugin = load();
    EXPECT_TRUE(plugin->init(loop));
    EXPECT_EQ(plugin->event_loop, loop);
    auto* cp = static_cast<config_plugin*>(plugin);

    const auto seen = calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].what, "fire /webconfigd_ready");
    EXPECT_EQ(seen[1].what, "live");
    EXPECT_EQ(seen[1].a, 1);
    EXPECT_EQ(seen[1].b, 1);
    EXPECT_EQ(seen[2].what, "set_timeout");
    EXPECT_NE(seen[2].first, nullptr);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "fire event /webconfigd_ready"), 1u);
    EXPECT_EQ(interval_periods(*cp), c.periods);
    if (c.block_alarm_socket) {
        EXPECT_EQ(log.count(LogCapture::Line::kSyslog, "%WEB-E-ERR: server socket creation error"),
                  1u);
    }
    // The client delimiter setting is set whatever happened to the sockets.
    EXPECT_EQ(cp->client_unpack_setting.delimiter_bytes, 4);

    // The watchdog keeps alive with the record that set_timeout armed.
    watchdog_tick(0);
    const auto after = calls();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].what, "shift");
    EXPECT_EQ(after[3].first, seen[2].first);
    EXPECT_NE(after[3].second, nullptr);
    EXPECT_NE(after[3].second, after[3].first);
    EXPECT_EQ(after[3].a, 1);

    unload(plugin);
    if (c.block_alarm_socket) std::filesystem::remove_all(blocked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUp,
    ::testing::Values(start_case{"ServersCreated", false, {10000, 10000, 2000, 5000}},
                      start_case{"ServersNotCreated", true, {10000, 2000, 5000}}),
    [](const ::testing::TestParamInfo<start_case>& param) { return param.param.name; });

TEST_F(Lifecycle, ArmedIntervalsFireOnTheRunningLoopWithTheirId) {
    hv::EventLoopThread loop_thread;
    loop_thread.start(true);
    iplugin* plugin = load();
    plugin->init(loop_thread.loop());
    // A short interval through the same path shows that armed intervals
    // reach the loop; the watchdog's own 10 s are not waited for here.
    std::atomic<int> fired{0};
    std::atomic<unsigned long> ids{0};
    plugin->register_interval(
        [&](unsigned long id) {
            ids = id;
            ++fired;
        },
        10);
    ASSERT_TRUE(testsupport::wait_until([&] { return fired.load() >= 3; }));
    auto* cp = static_cast<config_plugin*>(plugin);
    EXPECT_EQ(ids.load(), cp->armed_intervals().back().id);
    unload(plugin);
    loop_thread.stop(true);
}

// Teardown while intervals are armed and fire every few milliseconds: after
// unload no callback runs against the destroyed instance.
TEST_F(Lifecycle, UnloadStopsIntervalsThatUseTheInstance) {
    hv::EventLoopThread loop_thread;
    loop_thread.start(true);
    auto* plugin = static_cast<config_plugin*>(load());
    plugin->iplugin::init(loop_thread.loop());
    std::atomic<int> fired{0};
    for (int i = 0; i < 4; ++i)
        plugin->register_interval(
            [plugin, &fired](unsigned long) {
                // Touches the instance: under AddressSanitizer a call after
                // unload is a use after free.
                if (plugin->channel_count() == 0) ++fired;
                plugin->is_changed_poller(0);
            },
            1);
    ASSERT_TRUE(testsupport::wait_until([&] { return fired.load() >= 20; }));
    unload(plugin);
    const int at_unload = fired.load();
    // Let the loop run a good number of further periods.
    std::atomic<bool> later{false};
    loop_thread.loop()->setTimerInLoop(
        50, [&](hv::TimerID) { later = true; }, 1);
    ASSERT_TRUE(testsupport::wait_until([&] { return later.load(); }));
    EXPECT_EQ(fired.load(), at_unload);
    loop_thread.stop(true);
}

// Teardown while a poller worker is blocked in a slow management call: unload
// waits for it, and the worker never delivers to the destroyed instance.
TEST_F(Lifecycle, UnloadDuringABlockedPollerWorkerIsSafe) {
    coretest::fake_mgr_service service(devpaths::resolve("/var/sockets/mgr_api.sock"));
    auto* plugin = static_cast<config_plugin*>(load());
    auto ch = coretest::make_channel(1);
    ASSERT_TRUE(coretest::start_held_change_cycle(*plugin, service, ch.channel));

    std::atomic<bool> unloaded{false};
    std::thread teardown([&] {
        unload(plugin);
        unloaded = true;
    });
    // The destructor is waiting for the worker while the service holds it.
    EXPECT_FALSE(
        testsupport::wait_until([&] { return unloaded.load(); }, std::chrono::milliseconds(200)));
    service.release();
    teardown.join();
    EXPECT_TRUE(ch.transport->writes().empty());  // the worker found the instance gone
    EXPECT_EQ(ch.channel.use_count(), 1);         // the registry went with it

    // The poller is free again for the next instance: its worker has ended.
    auto* next = static_cast<config_plugin*>(load());
    next->init_unpack_settings_client();
    next->add_channel(ch.channel);
    next->is_changed_poller(0);
    ASSERT_TRUE(testsupport::wait_until([&] { return ch.transport->writes().size() == 1; }));
    next->remove_channel(ch.channel);
    next->is_changed_poller(0);  // leaves the poller stopped
    unload(next);
}

// The watchdog keep-alive runs through the same teardown guard as the
// pollers; a poller worker that waits for a busy registry to deliver its
// answer must not hold the keep-alive up.
TEST_F(Lifecycle, KeepAliveGoesOnWhileAWorkerWaitsForABusyRegistry) {
    coretest::fake_mgr_service service(devpaths::resolve("/var/sockets/mgr_api.sock"));
    hv::EventLoopThread loop_thread;
    loop_thread.start(true);
    auto* plugin = static_cast<config_plugin*>(load());
    plugin->iplugin::init(loop_thread.loop());
    auto ch = coretest::make_channel(1);
    ASSERT_TRUE(coretest::start_held_change_cycle(*plugin, service, ch.channel));

    // A long walk holds the registry; the worker's answer comes meanwhile.
    std::mutex walk_mutex;
    std::condition_variable walk_cv;
    bool walking = false, walk_done = false;
    std::thread walk([&] {
        plugin->foreach_channel([&](const std::shared_ptr<hv::SocketChannel>&) {
            std::unique_lock<std::mutex> lock(walk_mutex);
            walking = true;
            walk_cv.notify_all();
            walk_cv.wait(lock, [&] { return walk_done; });
        });
    });
    {
        std::unique_lock<std::mutex> lock(walk_mutex);
        walk_cv.wait(lock, [&] { return walking; });
    }
    const auto keep_alives = [] {
        size_t n = 0;
        for (const auto& c : calls()) n += c.what == "shift";
        return n;
    };
    plugin->register_interval(watchdog_tick, 10);
    ASSERT_TRUE(testsupport::wait_until([&] { return keep_alives() >= 1; }));
    service.release();
    EXPECT_TRUE(testsupport::wait_until([&] { return keep_alives() >= 30; }))
        << "keep-alives while the registry was busy: " << keep_alives();
    {
        std::lock_guard<std::mutex> lock(walk_mutex);
        walk_done = true;
    }
    walk_cv.notify_all();
    walk.join();
    // The worker delivers once the walk is over.
    EXPECT_TRUE(testsupport::wait_until([&] { return ch.transport->writes().size() == 1; }));
    unload(plugin);
    loop_thread.stop(true);
}

// The keep-alive is fire and forget: a routine that answers a failure (its
// own or, on a device, a value with another meaning) changes nothing in the
// plug-in and logs nothing there; the supervision library reports its own.
TEST_F(Lifecycle, AKeepAliveThatAnswersAFailureIsNotConsulted) {
    g_shift_errno = ENOSPC;
    for (int i = 0; i < 5; ++i) watchdog_tick(0);
    g_shift_errno = 0;
    watchdog_tick(0);
    size_t shifts = 0;
    for (const auto& c : calls()) shifts += c.what == "shift";
    EXPECT_EQ(shifts, 6u);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
}

}  // namespace
