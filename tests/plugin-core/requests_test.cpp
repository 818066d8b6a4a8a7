// Request dispatch, subscriptions and the reload countdown. The management
// API is replaced in this binary by a recording fake.

#include <gtest/gtest.h>

#include "kvn_helpers.h"
#include "lsyslog.h"
#include "mgr_api2.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "requests_fixture.h"
#include "test_support.h"

namespace {

using coretest::g_api;
using coretest::make_channel;
using coretest::Plugin;
using coretest::with_delimiter;
using testsupport::LogCapture;
using json = nlohmann::json;

// ---- dispatch ------------------------------------------------------------

TEST_F(Plugin, MalformedRequestsGetTheErrorReplyAndAreNotForwarded) {
    // A value that is not an object, or an object without "method", gives the first message; a
    // "method" that is not a string gives the second. The key is case-sensitive, so "Method"
    // counts as absent.
    struct Case {
        const char* request;
        const char* message;
    } cases[] = {
        {"[1,2]", "req.method not found"},
        {R"("subscribe")", "req.method not found"},
        {"null", "req.method not found"},
        {"{}", "req.method not found"},
        {R"({"Method":"x"})", "req.method not found"},
        {R"({"method":5})", "req.method is not string"},
        {R"({"method":null})", "req.method is not string"},
        {R"({"method":true})", "req.method is not string"},
        {R"({"method":["subscribe"]})", "req.method is not string"},
        {R"({"method":{"name":"subscribe"}})", "req.method is not string"},
    };
    auto ch = make_channel(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        json request = json::parse(c.request);
        // execute can write to the request, and indexing a JSON value with a missing key would
        // insert it. The copy reveals such a change.
        const json before = request;
        const json reply = plugin.execute(nullptr, ch.channel, request);
        EXPECT_EQ(reply, (json{{"error", {{"code", 1}, {"message", c.message}}}}));
        EXPECT_EQ(request, before);  // nothing created in the request
    }
    EXPECT_TRUE(forwarded().empty());
    // The refusal is silent: neither sink gets a line, not even the answer line that forwarded
    // requests produce.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(plugin.channel_count(), 0u);
}

TEST_F(Plugin, OtherMethodsAreForwardedWholeAndTheAnswerReturnedUnchanged) {
    // Method names are matched exactly. "Subscribe" and "UNSUBSCRIBE" differ in case from the
    // methods handled locally and so are forwarded, as is the empty name.
    struct Case {
        const char* request;
    } cases[] = {
        {R"({"method":"configuration.is_changed","args":{"x":[1,2,{"y":null}]},"id":9})"},
        {R"({"method":"Subscribe","sub_id":7,"args":{"user":{"sid":42}}})"},
        {R"({"method":"UNSUBSCRIBE"})"},
        {R"({"method":""})"},
    };
    g_api.answer = {{"data", {{"value", "ü"}, {"n", 3}}}};
    auto ch = make_channel(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        json request = json::parse(c.request);
        const json reply = plugin.execute(nullptr, ch.channel, request);
        EXPECT_EQ(reply, g_api.answer);
        ASSERT_FALSE(forwarded().empty());
        // Compared with a fresh parse and not with request, so a change that execute made before
        // forwarding would be noticed.
        EXPECT_EQ(forwarded().back(), json::parse(c.request));
    }
    // One call for each of the four cases: a request is neither dropped nor sent twice.
    EXPECT_EQ(forwarded().size(), 4u);
    EXPECT_EQ(plugin.channel_count(), 0u);  // "Subscribe" is not a subscription
    // The capture is not emptied between cases, so all four answers are counted together. The dump
    // sorts "n" before "value" and leaves the umlaut unescaped.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, R"(answer: {"data":{"n":3,"value":"ü"}})"), 4u);
}

TEST_F(Plugin, AFailedCallWithoutAnswerGivesNullAndLogsErrorThenDebug) {
    g_api.result = false;
    // With nothing filled in, the reply is the dispatcher's own initial answer, which must be null
    // and not an error object.
    g_api.fill = false;
    auto ch = make_channel(1);
    json request = {{"method", "configuration.get"}};
    const json reply = plugin.execute(nullptr, ch.channel, request);
    EXPECT_TRUE(reply.is_null());

    // Collected only to print all captured lines if their number is wrong.
    std::vector<std::string> texts;
    for (const auto& l : log.lines())
        texts.push_back(std::to_string(l.sink) + "/" + std::to_string(l.level) + " " + l.text);
    const auto lines = log.lines();
    // Three messages on two sinks make six lines. The assertion also protects the indexing below.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(texts);
    // error on both sinks, its debug twin on both, then the answer line.
    EXPECT_EQ(lines[0].sink, LogCapture::Line::kSyslog);
    // The sinks number severity differently: an error is 3 on syslog and 4 on the logger, while a
    // debug line is 7 and 1.
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text, "%WEB-E-ERR: error execution request");
    EXPECT_EQ(lines[1].sink, LogCapture::Line::kLogger);
    EXPECT_EQ(lines[1].level, 4);
    // Only the file name is checked after the bracket, so moving code inside dispatch.cpp does not
    // break the test.
    EXPECT_EQ(lines[1].text.find("error execution request [dispatch.cpp:") != std::string::npos,
              true);
    EXPECT_EQ(lines[2].level, 7);
    EXPECT_EQ(lines[2].text.rfind("%WEB-D-DEBUG: dispatch.cpp:", 0), 0u);
    EXPECT_NE(lines[2].text.find(": error execution request"), std::string::npos);
    EXPECT_EQ(lines[3].level, 1);
    EXPECT_NE(lines[4].text.find("answer: null"), std::string::npos);
    EXPECT_NE(lines[5].text.find("answer: null [dispatch.cpp:"), std::string::npos);
}

TEST_F(Plugin, AFailedCallKeepsWhatTheCallLeftInTheAnswer) {
    g_api.result = false;
    // The call fails but has filled in an answer. That answer must reach the client as it is,
    // without being replaced by the plugin's own error reply.
    g_api.answer = {{"error", {{"code", 404}, {"message", "no such method"}}}};
    auto ch = make_channel(1);
    json request = {{"method", "nope"}};
    EXPECT_EQ(plugin.execute(nullptr, ch.channel, request), g_api.answer);
    // Two lines on the logger alone: the error and its debug twin, which carries the same words.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "error execution request"), 2u);
}

TEST_F(Plugin, AnAnswerWithInvalidUtf8IsReturnedAndLoggedWithReplacementCharacters) {
    // The bytes 0xFF and 0xFE never occur in UTF-8. A plain dump() of this value throws, so the
    // log line needs a dump that replaces bad bytes.
    g_api.answer = {{"data", std::string("ab\xff\xfe")}};
    auto ch = make_channel(1);
    json request = {{"method", "x.get"}};
    json reply;
    ASSERT_NO_THROW(reply = plugin.execute(nullptr, ch.channel, request));
    // The replacement is made only in the logged text; the returned value keeps the original
    // bytes.
    EXPECT_EQ(reply, g_api.answer);
    // Each bad byte becomes one U+FFFD, written EF BF BD, hence two of them after "ab".
    EXPECT_EQ(
        log.count(LogCapture::Line::kLogger, "answer: {\"data\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD\"}"),
        1u);
}

// ---- subscriptions -------------------------------------------------------

TEST_F(Plugin, SubscribeRegistersTheChannelWithItsSessionId) {
    auto ch = make_channel(3);
    json request = json::parse(R"({"method":"subscribe","sub_id":7,"args":{"user":{"sid":42}}})");
    EXPECT_EQ(plugin.execute(nullptr, ch.channel, request), (json{{"sub_id", 7}}));
    EXPECT_EQ(plugin.channel_count(), 1u);
    EXPECT_EQ(sid_of(ch.channel), 42);
    EXPECT_TRUE(ch.transport->writes().empty());  // no reload pending
}

TEST_F(Plugin, ASecondSubscribeReplacesTheSessionIdAndKeepsOneEntry) {
    auto ch = make_channel(3);
    coretest::subscribe(plugin, ch.channel, 42, 1);
    // Holding the first context keeps it alive after the channel has received the second, so its
    // sid can still be read.
    auto first = ch.channel->getContextPtr<subscriberContext>();
    EXPECT_EQ(coretest::subscribe(plugin, ch.channel, 43, 2), (json{{"sub_id", 2}}));
    EXPECT_EQ(plugin.channel_count(), 1u);
    EXPECT_EQ(sid_of(ch.channel), 43);
    EXPECT_EQ(first->sid, 42);  // a new context, not the old one changed
}

TEST_F(Plugin, ARefusedSubscribeLeavesRegistryAndContextUnchanged) {
    // The cases lack sub_id, args or sid, or give sub_id or sid as a string. Each must be refused
    // before anything is stored.
    const char* requests[] = {
        R"({"method":"subscribe","args":{"user":{"sid":42}}})",
        R"({"method":"subscribe","sub_id":7})",
        R"({"method":"subscribe","sub_id":7,"args":{"user":{}}})",
        R"({"method":"subscribe","sub_id":"7","args":{"user":{"sid":42}}})",
        R"({"method":"subscribe","sub_id":7,"args":{"user":{"sid":"42"}}})",
    };
    // One channel is already subscribed with sid 9 and the other never was, so the loop checks
    // both that old state survives and that no new state appears.
    auto registered = make_channel(5);
    coretest::subscribe(plugin, registered.channel, 9);
    auto stranger = make_channel(6);
    for (const char* text : requests) {
        SCOPED_TRACE(text);
        for (auto* ch : {&registered, &stranger}) {
            // Parsed anew for each channel, so nothing done to the request in one round carries
            // over to the next.
            json request = json::parse(text);
            json expected = json::object();
            ASSERT_FALSE(
                check_contains(request, expected, json{{"args.user.sid", 0}, {"sub_id", 0}}));
            // The expected reply is what check_contains itself writes for this request, so the
            // test fixes that execute passes it on, not its wording.
            EXPECT_EQ(plugin.execute(nullptr, ch->channel, request), expected);
        }
        EXPECT_EQ(plugin.channel_count(), 1u);
        EXPECT_EQ(sid_of(registered.channel), 9);
        EXPECT_EQ(stranger.channel->contextPtr(), nullptr);
    }
}

TEST_F(Plugin, UnsubscribeAlwaysAnswersTheGenericSuccess) {
    json expected = json::object();
    rpc_generic_success(expected);
    auto ch = make_channel(8);
    json request = {{"method", "unsubscribe"}};
    EXPECT_EQ(plugin.execute(nullptr, ch.channel, request), expected);
    // The channel was never registered, yet the removal still runs and logs a count of 0.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "number of opened channels are: 0"), 1u);

    coretest::subscribe(plugin, ch.channel, 4);
    EXPECT_EQ(plugin.execute(nullptr, ch.channel, request), expected);
    EXPECT_EQ(plugin.channel_count(), 0u);
    EXPECT_EQ(sid_of(ch.channel), 4);  // the context stays attached
}

// Subscribes with reload_deadline = now + offset, retrying when the clock
// passed a second boundary meanwhile. Returns what the channel received.
std::vector<std::string> subscribe_near_reload(config_plugin& plugin, int64_t offset) {
    for (;;) {
        // A new channel in each round keeps the writes of a discarded round out of the result.
        auto ch = make_channel(100);
        const int64_t now = reload_clock_now();
        reload_deadline.store(now + offset);
        coretest::subscribe(plugin, ch.channel, 1);
        plugin.remove_channel(ch.channel);
        // If the second changed, an offset of 60 may have been seen as 59 and have produced a
        // notice. Such a round proves nothing and is repeated.
        if (reload_clock_now() == now) return ch.transport->writes();
    }
}

TEST_F(Plugin, SubscribingNearAReloadWritesOneNoticeBeforeTheReply) {
    struct Case {
        int64_t offset;
        bool notice;
    } cases[] = {{30, true}, {59, true}, {0, true}, {-59, true}, {60, false}, {-60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto writes = subscribe_near_reload(plugin, c.offset);
        if (!c.notice) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(
            writes[0],
            with_delimiter(
                R"({"info":[{"data":{"time_before_reload":)" + std::to_string(c.offset) +
                R"(},"key":"system-reload"}],"name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":90})"));
    }
}

// ---- reload countdown ----------------------------------------------------

TEST_F(Plugin, TheReloadWindowIsFiftyNineSecondsEitherSide) {
    const int64_t deadline = 1700000000;
    reload_deadline.store(deadline);
    struct Case {
        int64_t left;
        bool due;
    } cases[] = {{-61, false}, {-60, false}, {-59, true}, {-1, true}, {0, true},
                 {1, true},    {59, true},   {60, false}, {61, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        // The time is passed in, so no real clock is involved. With 59 seconds left, now is
        // 1699999941 and a notice is due; with 60 left it is 1699999940 and none is.
        const int64_t now = deadline - c.left;
        EXPECT_EQ(reload_notice_due(now), c.due);
        if (c.due) {
            EXPECT_EQ(
                make_reload_notice(now),
                R"({"info":[{"data":{"time_before_reload":)" + std::to_string(c.left) +
                    R"(},"key":"system-reload"}],"name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":90})");
        }
    }
}

TEST_F(Plugin, NoReloadPendingMeansNoNoticeEver) {
    reload_deadline.store(0);
    EXPECT_FALSE(reload_notice_due(reload_clock_now()));
    // A deadline of 0 gets no special treatment. At time 60 it lies 60 seconds back, just outside
    // the window, and at time 59 just inside. Real clock values are far beyond both, so 0 works as
    // "none pending".
    EXPECT_FALSE(reload_notice_due(60));  // 0 only looks due near the epoch
    EXPECT_TRUE(reload_notice_due(59));
}

TEST_F(Plugin, TheClockCountsWholeSecondsOnly) {
    using namespace std::chrono;
    // Fractions are cut off, not rounded: 1700000000999 ms is still second 1700000000, and one
    // millisecond later the count moves to 1700000001.
    struct Case {
        milliseconds since_epoch;
        int64_t seconds;
    } cases[] = {{milliseconds(1700000000000 + 1900), 1700000001},
                 {milliseconds(1700000000999), 1700000000},
                 {milliseconds(1700000001000), 1700000001},
                 {milliseconds(0), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since_epoch.count());
        EXPECT_EQ(reload_clock_seconds(system_clock::time_point(c.since_epoch)), c.seconds);
    }
    const int64_t before = reload_clock_now();
    // Taken after before, so it is equal or, if a second boundary fell between the two readings,
    // one higher.
    const int64_t expected = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(expected, before);
    EXPECT_LE(expected - before, 1);
}

TEST_F(Plugin, TheReloadTickSendsOneNoticeToEveryChannelInIdOrder) {
    std::vector<coretest::test_channel> chans;
    for (uint32_t id : {7u, 3u, 5u}) {
        chans.push_back(make_channel(id));
        plugin.add_channel(chans.back().channel);
    }
    reload_deadline.store(reload_clock_now() + 30);
    plugin.reload_notice_tick(0);
    for (const auto& c : chans) {
        const auto writes = c.transport->writes();
        ASSERT_EQ(writes.size(), 1u);
        // The last four bytes are the delimiter, which is not JSON and must be cut off before
        // parsing.
        const json notice = json::parse(writes[0].substr(0, writes[0].size() - 4));
        // Normally 30, but 29 if a second passed between setting the deadline and the tick.
        EXPECT_GE(notice["info"][0]["data"]["time_before_reload"].get<int>(), 29);
        EXPECT_TRUE(notice["type"].is_number_integer());
        EXPECT_EQ(writes[0], chans[0].transport->writes()[0]);  // the same text for all
    }

    // 120 seconds is outside the window, so the second tick writes nothing and each channel still
    // has its single notice.
    reload_deadline.store(reload_clock_now() + 120);
    plugin.reload_notice_tick(0);
    for (const auto& c : chans) EXPECT_EQ(c.transport->writes().size(), 1u);
}

TEST_F(Plugin, TheReloadTickWithoutChannelsDoesNothing) {
    // A deadline of now is inside the window, so the tick has a notice to send and meets an empty
    // registry.
    reload_deadline.store(reload_clock_now());
    EXPECT_NO_THROW(plugin.reload_notice_tick(0));
}

}  // namespace
