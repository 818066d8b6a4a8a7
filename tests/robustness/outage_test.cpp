// The management service dying under pollers and requests, and the alarm
// socket file deleted under the bridge, against the real processes. Each
// test ends with a clean stop of webconfigd (exit status 0).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "publish_client.h"

using namespace robust;

namespace {

TEST_F(Faults, ManagementServiceOutageIsAnsweredWithErrorsAndPollersResume) {
    auto watcher = client();
    ASSERT_TRUE(watcher->subscribe(1));
    ASSERT_TRUE(wait_for(*watcher, "ALARM_WEB_IS_CONFIGURATION_CHANGED"));

    // Requests keep flowing from four clients during the whole outage.
    struct stats {
        std::atomic<long> ok{0}, errors{0}, unanswered{0}, too_slow{0};
        std::atomic<long> ok_after_restart{0};
    };
    stats s;
    std::atomic<bool> restarted{false}, stop{false};
    std::vector<std::thread> requesters;
    for (int i = 0; i < 4; ++i) {
        requesters.emplace_back([&] {
            auto c = client();
            while (!stop.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                const json r = c->call({{"method", "configuration.is_changed"}});
                const auto took = std::chrono::steady_clock::now() - t0;
                // The host answers once the management API gives up.
                if (took > std::chrono::milliseconds(kMgmtTimeoutMs) + 3s) s.too_slow.fetch_add(1);
                if (!r.is_object()) {
                    s.unanswered.fetch_add(1);
                } else if (r.contains("data")) {
                    s.ok.fetch_add(1);
                    if (restarted.load()) s.ok_after_restart.fetch_add(1);
                } else {
                    s.errors.fetch_add(1);
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return s.ok.load() >= 4; }, 10s));

    // First the service hangs (answers nothing), then it is killed.
    {
        checked_client direct;
        ASSERT_TRUE(direct.connect(dev_.socket()));
        ASSERT_GT(direct.login(e2e::kBob), 0);
        ASSERT_TRUE(direct.call({{"method", "debug.set_delay"}, {"args", {{"ms", 60000}}}})
                        .contains("data"));
    }
    const long errors_before = s.errors.load();
    EXPECT_TRUE(testsupport::wait_until([&] { return s.errors.load() >= errors_before + 8; }, 10s))
        << "requests to a hung service are answered with errors";
    dev_.kill_sim();
    const long errors_killed = s.errors.load();
    EXPECT_TRUE(testsupport::wait_until([&] { return s.errors.load() >= errors_killed + 8; }, 10s))
        << "requests to a dead service are answered with errors";
    // Drain what the watcher got during the outage, then restart.
    while (watcher->next(50ms)) {
    }
    ASSERT_TRUE(dev_.start_sim());
    restarted = true;
    EXPECT_TRUE(wait_for(*watcher, "ALARM_WEB_IS_CONFIGURATION_CHANGED", 8s))
        << "the change poller resumes by itself";
    EXPECT_TRUE(wait_for(*watcher, "ALARM_WEB_IS_EDIT_MODE_AVAILABLE", 12s))
        << "the edit-mode poller resumes by itself";
    EXPECT_TRUE(testsupport::wait_until([&] { return s.ok_after_restart.load() >= 4; }, 10s));
    stop = true;
    for (auto& t : requesters) t.join();

    EXPECT_EQ(s.unanswered.load(), 0);
    EXPECT_EQ(s.too_slow.load(), 0) << "an answer took longer than the timeout allows";
    std::printf("outage: %ld answered, %ld errors, %ld after restart\n", s.ok.load(),
                s.errors.load(), s.ok_after_restart.load());
    EXPECT_EQ(dev_.stop_host(), 0);
}

TEST_F(Faults, AlarmSocketFileDeletedUnderTheBridge) {
    auto c = client();
    ASSERT_TRUE(c->subscribe(1));
    bus_send(4852);
    ASSERT_TRUE(wait_for(*c, "CFGMGR_CONFIG_APPLIED"));

    ASSERT_EQ(::unlink(devpaths::resolve(devpaths::kAlarmSocket).c_str()), 0);
    // The bridge keeps its open connection: notifications still arrive.
    bus_send(4859);
    EXPECT_TRUE(wait_for(*c, "CFGMGR_CONFIG_ROLLBACK"));
    // A new publisher finds no socket, and says so.
    EXPECT_FALSE(publish::publish_alarm("{\"info\":[],\"name\":\"X\",\"type\":1}").ok);
    // The other sources go on.
    ASSERT_TRUE(publish::publish_maep(publish::maep_command_record(4860)).ok);
    EXPECT_TRUE(wait_for(*c, "CFGMGR_CONFIG_CONFIRM"));
    EXPECT_EQ(dev_.stop_host(), 0);
}

// The bridge cannot create its connection to the alarm socket (the daemon
// has no descriptor left): the text is dropped with its log line, and once
// descriptors are there again the next notification arrives.
TEST_F(Faults, AlarmConnectionThatCannotBeCreatedIsLoggedAndTheNextArrives) {
    auto c = client();
    ASSERT_TRUE(c->subscribe(1));
    const std::string log = testsupport::root() + "/webconfigd.log";
    const auto lines_with = [&](const std::string& needle) {
        std::ifstream in(log);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    };
    // An alarm without its record gives no text, so the bridge makes no
    // connection yet; the bus now knows the sender (a lookup that itself
    // needs a descriptor).
    bus_send(8216);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return lines_with("request 8216 of 0 bytes gives no event") >= 1; }, 10s));
    const pid_t pid = dev_.host_pid();
    rlimit normal{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    const rlimit none{3, normal.rlim_max};  // below every descriptor it holds
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);

    const auto lines = [&] {
        return lines_with("ERROR alarm-handler: error creating socket [alarm-handler.cpp:");
    };
    bus_send(4852);
    EXPECT_TRUE(testsupport::wait_until([&] { return lines() >= 1; }, 10s));
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);

    bus_send(4859);
    EXPECT_TRUE(wait_for(*c, "CFGMGR_CONFIG_ROLLBACK"));
    EXPECT_EQ(lines(), 1u);
    EXPECT_EQ(dev_.stop_host(), 0);
}

}  // namespace
