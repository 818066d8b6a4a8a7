// The configuration pollers against a management service on the device's
// socket, through the real management API client.

#include <gtest/gtest.h>

#include "contract_host.h"
#include "device_paths.h"
#include "lsyslog.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "test_support.h"

namespace {

using coretest::framed;
using coretest::make_channel;
using testsupport::LogCapture;
using json = nlohmann::json;

struct poller_case {
    const char* name;
    void (config_plugin::*tick)(unsigned long);
    const char* method;
    const char* started;
    const char* stopped;
};

const poller_case kChange{"is_changed", &config_plugin::is_changed_poller,
                          "configuration.is_changed", "polling 'is_changed' has started",
                          "polling 'is_changed' has stopped"};
const poller_case kEditMode{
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
        chans.push_back(make_channel(id));
        plugin.add_channel(chans.back().channel);
        return chans.back();
    }

    coretest::fake_mgr_service service;
    config_plugin plugin;
    std::deque<coretest::test_channel> chans;
    LogCapture log;
};

TEST_F(Pollers, WithoutChannelsNothingIsAskedAndNothingLogged) {
    for (int i = 0; i < 3; ++i) {
        tick(kChange);
        tick(kEditMode);
    }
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
        EXPECT_EQ(service.requests().back(), (json{{"method", p->method}}));
        cycle(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->started), 1u);
        EXPECT_EQ(log.count(LogCapture::Line::kSyslog, p->started), 1u);

        plugin.remove_channel(ch.channel);
        const size_t asked = service.request_count();
        tick(*p);
        tick(*p);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, p->stopped), 1u);
        EXPECT_EQ(service.request_count(), asked);
        chans.clear();
    }
}

TEST_F(Pollers, EveryUsableAnswerBecomesOneEventOnEveryChannelInIdOrder) {
    struct Case {
        const poller_case* poller;
        json answer;
        const char* event;
    } cases[] = {
        {&kChange,
         {{"data", {{"is_changed", false}}}},
         R"({"info":[{"data":{"is_changed":false},"key":"configuration"}],"name":"is_changed","type":"ALARM_WEB_IS_CONFIGURATION_CHANGED"})"},
        {&kChange,
         {{"data", {{"is_changed", true}, {"other", 1}}}},
         R"({"info":[{"data":{"is_changed":true},"key":"configuration"}],"name":"is_changed","type":"ALARM_WEB_IS_CONFIGURATION_CHANGED"})"},
        {&kEditMode,
         {{"data", {{"is_edit_mode_available", false}, {"locked_by", "admin"}}}},
         R"({"info":[{"data":{"is_edit_mode_available":false,"locked_by":"admin"},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
        {&kEditMode,
         {{"data", {{"is_edit_mode_available", true}}}},
         R"({"info":[{"data":{"is_edit_mode_available":true,"locked_by":null},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
        {&kEditMode,
         {{"data",
           {{"is_edit_mode_available", false}, {"locked_by", {{"sid", 3}, {"user", "Jürgen"}}}}}},
         R"({"info":[{"data":{"is_edit_mode_available":false,"locked_by":{"sid":3,"user":"Jürgen"}},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
    };
    std::mutex order_mutex;
    std::vector<uint32_t> order;
    for (uint32_t id : {7u, 3u, 5u}) {
        auto& c = add(id);
        c.transport->on_write = [&order, &order_mutex, id] {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(id);
        };
    }
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        service.answer_with({c.answer});
        cycle(*c.poller);
        for (const auto& ch : chans) {
            const auto writes = ch.transport->writes();
            ASSERT_EQ(writes.size(), seen + 1);
            EXPECT_EQ(writes.back(), framed(c.event));
        }
        ++seen;
    }
    std::lock_guard<std::mutex> lock(order_mutex);
    ASSERT_EQ(order.size(), 3 * seen);
    for (size_t i = 0; i < order.size(); i += 3)
        EXPECT_EQ((std::vector<uint32_t>(order.begin() + i, order.begin() + i + 3)),
                  (std::vector<uint32_t>{3, 5, 7}));
}

TEST_F(Pollers, TheSameAnswerTwiceSendsTheSameEventTwice) {
    auto& ch = add(1);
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
    auto& ch = add(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        service.answer_with({c.answer});
        const size_t before = service.request_count();
        cycle(*c.poller);
        cycle(*c.poller);
        EXPECT_EQ(service.request_count(), before + 2);
        EXPECT_TRUE(ch.transport->writes().empty());
    }
}

TEST_F(Pollers, ASlowServiceKeepsOneWorkerPerPollerAndNoCatchUpCycle) {
    auto& ch = add(1);
    service.answer_with({{{"data", {{"is_changed", true}, {"is_edit_mode_available", true}}}}});
    service.hold();
    tick(kChange);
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
    tick(kChange);
    wait_idle();
    EXPECT_TRUE(ch.transport->writes().empty());
}

}  // namespace
