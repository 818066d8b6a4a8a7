// The configuration pollers against a management service on the device's
// socket, through the real management API client.

#include <gtest/gtest.h>

#include "contract_host.h"
#include "device_paths.h"
#include "lsyslog.h"
#include "plugin_test_util.h"
#include "pollers_fixture.h"
#include "recording_channel.h"
#include "test_support.h"

namespace {

using coretest::kChange;
using coretest::kEditMode;
using coretest::make_channel;
using coretest::poller_case;
using coretest::Pollers;
using coretest::with_delimiter;
using testsupport::LogCapture;
using json = nlohmann::json;

TEST_F(Pollers, WithoutChannelsNothingIsAskedAndNothingLogged) {
    for (int i = 0; i < 3; ++i) {
        tick(kChange);
        tick(kEditMode);
    }
    // No worker and no request: without channels a tick returns before it starts a cycle.
    EXPECT_EQ(plugin.running_workers(), 0);
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "polling"), 0u);
}

TEST_F(Pollers, StartAndStopLinesAreWrittenOnceEachWay) {
    for (const poller_case* p : {&kChange, &kEditMode}) {
        SCOPED_TRACE(p->name);
        log.clear();
        auto& ch = add(1);
        cycle(*p);  // the first tick logs the start line and asks at once
        // Compared as a whole object, so a request with any further field would fail.
        EXPECT_EQ(service.requests().back(), (json{{"method", p->method}}));
        cycle(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->started), 1u);
        EXPECT_EQ(log.count(LogCapture::Line::kSyslog, p->started), 1u);

        plugin.remove_channel(ch.channel);
        // Of the two ticks without a channel the first logs the stop line and the second stays
        // silent; neither sends a request.
        const size_t asked = service.request_count();
        tick(*p);
        tick(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->stopped), 1u);
        EXPECT_EQ(service.request_count(), asked);
        // Drops the channel already removed, so that the next pass can use id 1 again and cycle()
        // meets one channel only.
        chans.clear();
    }
}

TEST_F(Pollers, TheSameAnswerTwiceSendsTheSameEventTwice) {
    auto& ch = add(1);
    // The service repeats its last answer, so one entry serves both cycles. Events are not
    // compared with the one before: an unchanged state is sent again.
    service.answer_with({{{"data", {{"is_changed", true}}}}});
    cycle(kChange);
    cycle(kChange);
    const auto writes = ch.transport->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], writes[1]);
}

TEST_F(Pollers, AnUnusableAnswerSendsNothingAndTheNextTickAsksAgain) {
    struct Case {
        const poller_case* poller;
        json answer;
    } cases[] = {
        {&kChange, {{"data", json::array({1})}}},
        {&kChange, {{"data", "x"}}},
        {&kChange, {{"data", {{"is_changed", "yes"}}}}},
        {&kChange, {{"data", {{"is_changed", 1}}}}},
        {&kChange, json::object()},
        {&kChange, {{"error", {{"code", 500}, {"message", "down"}}}}},
        {&kEditMode, {{"data", {{"locked_by", "admin"}}}}},
        {&kEditMode, {{"data", {{"is_edit_mode_available", nullptr}}}}},
        {&kEditMode, {{"data", json::array()}}},
    };
    // One channel serves all cases, so an event sent for an earlier row would show in the later
    // ones too.
    auto& ch = add(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        service.answer_with({c.answer});
        const size_t before = service.request_count();
        cycle(*c.poller);
        // The second cycle shows that an unusable answer does not leave the poller marked as busy:
        // two ticks make two requests.
        cycle(*c.poller);
        EXPECT_EQ(service.request_count(), before + 2);
        EXPECT_TRUE(ch.transport->writes().empty());
    }
}

TEST_F(Pollers, ASlowServiceKeepsOneWorkerPerPollerAndNoCatchUpCycle) {
    auto& ch = add(1);
    // One answer with both fields suits either poller, so it does not matter which request is
    // served first.
    service.answer_with({{{"data", {{"is_changed", true}, {"is_edit_mode_available", true}}}}});
    service.hold();
    tick(kChange);
    // Only once the request has arrived is the cycle certain to be in flight when the next ticks
    // come.
    ASSERT_TRUE(testsupport::wait_until([&] { return service.waiting() == 1; }));
    for (int i = 0; i < 5; ++i) tick(kChange);  // skipped: the cycle is still in flight
    // The other poller is independent of it.
    tick(kEditMode);
    ASSERT_TRUE(testsupport::wait_until([&] { return service.waiting() == 2; }));
    EXPECT_EQ(plugin.running_workers(), 2);
    EXPECT_EQ(service.request_count(), 2u);

    service.release();
    wait_idle();
    EXPECT_EQ(service.request_count(), 2u);  // nothing queued by the skipped ticks
    // One event from each poller; the five skipped ticks add none.
    EXPECT_EQ(ch.transport->writes().size(), 2u);
    cycle(kChange);
    EXPECT_EQ(service.request_count(), 3u);
}

// A host built from the contract alone lays the interface out as the
// plug-in does, with nothing more.
TEST_F(Pollers, AHostBuiltFromTheContractFindsTheFieldsWhereThePluginHasThem) {
    iplugin& base = plugin;
    const auto at = [&](const void* field) {
        return static_cast<size_t>(static_cast<const char*>(field) -
                                   reinterpret_cast<const char*>(&base));
    };
    const contract_host_layout host = contract_host_layout_of(&base);
    EXPECT_EQ(host.event_loop, at(&base.event_loop));
    EXPECT_EQ(host.channels, at(&base.channels));
    EXPECT_EQ(host.channels_mutex, at(&base.channels_mutex));
    EXPECT_EQ(host.interface_size, sizeof(iplugin));
}

// The host may register and remove channels itself, with its own copies of
// the inline operations: the pollers see those channels all the same.
TEST_F(Pollers, ChannelsThatTheHostRegistersItselfStartAndStopThePollers) {
    service.answer_with({{{"data", {{"is_changed", true}, {"is_edit_mode_available", true}}}}});
    for (const poller_case* p : {&kChange, &kEditMode}) {
        SCOPED_TRACE(p->name);
        log.clear();
        auto ch = make_channel(4);
        contract_host_add_channel(&plugin, ch.channel);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, "iplugin: number of opened channels are: 1"),
                  1u);
        cycle(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->started), 1u);
        EXPECT_TRUE(testsupport::wait_until([&] { return ch.transport->writes().size() == 1; }));

        contract_host_remove_channel(&plugin, ch.channel);
        const size_t asked = service.request_count();
        tick(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->stopped), 1u);
        EXPECT_EQ(service.request_count(), asked);
    }
}

TEST_F(Pollers, AServiceThatIsNotThereSendsNothing) {
    auto& ch = add(1);
    ::unlink(devpaths::resolve("/var/sockets/mgr_api.sock").c_str());
    // cycle() cannot be used here: it waits for a request, and with the socket's path gone none
    // can arrive. The worker has to end on its own.
    tick(kChange);
    wait_idle();
    EXPECT_TRUE(ch.transport->writes().empty());
}

}  // namespace
