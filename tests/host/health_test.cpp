// The health verdict of GET /healthz, and the prober that feeds it.
#include "health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

using webconfigd::health_monitor;
using namespace std::chrono_literals;

struct judge_case {
    const char* what;
    bool plugin_loaded;
    std::optional<std::chrono::milliseconds> answered_ago;  // nothing: never answered
    bool last_probe_failed;
    bool healthy;
    const char* reason;  // part of the reason when not healthy
};

const judge_case kJudgeCases[] = {
    {"answered just now", true, 100ms, false, true, ""},
    {"answered within three intervals", true, 5900ms, false, true, ""},
    {"no answer for longer than three intervals", true, 6100ms, false, false,
     "has not answered for 6 s"},
    {"last probe failed", true, 1000ms, true, false, "did not answer: refused"},
    {"never answered", true, std::nullopt, false, false, "has not answered yet"},
    {"plug-in not loaded", false, 100ms, false, false, "plug-in is not loaded"},
};

class HealthJudge : public ::testing::TestWithParam<judge_case> {};

TEST_P(HealthJudge, GivesTheVerdictAndItsReason) {
    const auto& c = GetParam();
    const auto now = health_monitor::clock::now();
    health_monitor::state s;
    s.plugin_loaded = c.plugin_loaded;
    if (c.answered_ago) s.last_answer = now - *c.answered_ago;
    s.last_probe_failed = c.last_probe_failed;
    s.last_failure = "refused";
    const auto v = health_monitor::judge(s, now, health_monitor::options{});
    EXPECT_EQ(v.healthy, c.healthy);
    const auto body = nlohmann::json::parse(v.body);
    EXPECT_EQ(body["status"], c.healthy ? "ok" : "unavailable");
    if (!c.healthy) {
        EXPECT_NE(body["reason"].get<std::string>().find(c.reason), std::string::npos) << v.body;
    }
    EXPECT_EQ(body["last_answer_seconds_ago"].is_null(), !c.answered_ago) << v.body;
}

INSTANTIATE_TEST_SUITE_P(Table, HealthJudge, ::testing::ValuesIn(kJudgeCases),
                         testsupport::CaseName{});

// Down and up again, each change logged once however many probes it lasts.
TEST(HealthMonitor, FollowsTheProbeDownAndUpAgain) {
    using testsupport::LogCapture;
    LogCapture log;
    std::atomic<bool> answering{true};
    std::atomic<int> probes{0};
    health_monitor m(
        [&](std::string& why) {
            ++probes;
            why = "no answer";
            return answering.load();
        },
        health_monitor::options{20ms, 40ms});
    EXPECT_FALSE(m.report().healthy);  // not started, plug-in not loaded
    m.set_plugin_loaded(true);
    m.start();
    EXPECT_TRUE(testsupport::wait_until([&] { return m.report().healthy; }));
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "management service"), 0u);
    answering = false;
    EXPECT_TRUE(testsupport::wait_until([&] { return !m.report().healthy; }));
    EXPECT_NE(m.report().body.find("did not answer: no answer"), std::string::npos);
    const int failing_from = probes.load();
    EXPECT_TRUE(testsupport::wait_until([&] { return probes.load() >= failing_from + 3; }));
    answering = true;
    EXPECT_TRUE(testsupport::wait_until([&] { return m.report().healthy; }));
    EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "the management service answers again"));
    m.stop();
    EXPECT_EQ(
        log.count(LogCapture::Line::kLogger, "the management service does not answer: no answer"),
        1u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger,
                        "the management service answers again (no "
                        "answer for "),
              1u);
    const int after_stop = probes.load();
    m.set_plugin_loaded(false);
    EXPECT_FALSE(m.report().healthy);
    EXPECT_EQ(probes.load(), after_stop);  // the prober has ended
}

}  // namespace
