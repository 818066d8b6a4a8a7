// Routing of what publishers write to the subscribed channels, and the
// reload moment that alarm texts announce.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "channel_loop.h"
#include "intake_support.h"
#include "test_support.h"

namespace {

using intake::alarm_message;
using intake::errors;
using intake::IntakeTest;
using intake::maep_message;
using intake::mgr_api_message;
using intake::Publisher;
using testsupport::LogCapture;

// The mgr-api text carries sid -1 so that it also reaches the channel without a context, which has
// no session to match.
TEST_F(IntakeTest, PublishedTextsReachSubscribersByteForByte) {
    auto& a = subscribe(11, 7);
    auto& b = subscribe(12, nullptr);  // registered without a context: still every event
    Publisher alarm(devpaths::kAlarmSocket);
    Publisher mgr(devpaths::kMgrApiWsSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    ASSERT_EQ(mgr.greeting(), "1234");
    // Neither sorted nor compact, and with raw UTF-8: passed on as received.
    const std::string alarm_text = "{ \"z\" : 1,\n \"a\":\"\xc3\xa9\" }";
    const std::string mgr_text = "{\"sid\": -1, \"b\":2,  \"a\":1}";
    ASSERT_TRUE(alarm.send(alarm_message(alarm_text)));
    for (auto* s : {&a, &b}) EXPECT_EQ(s->read_frames(1), std::vector<std::string>{alarm_text});
    ASSERT_TRUE(mgr.send(mgr_api_message(mgr_text)));
    for (auto* s : {&a, &b}) EXPECT_EQ(s->read_frames(1), std::vector<std::string>{mgr_text});
}

// No JSON text holds a raw 0x05 or 0x07, and a client cuts its stream where
// they make up the delimiter: a text holding one would reach clients as two
// messages (the second forged), or, ending in 05 07 07, merge with the
// delimiter after it and break the next message. None is delivered; each
// drop is counted and the error line names the socket and the length.
// Texts that are not UTF-8 reach stream clients byte for byte (the WebSocket
// side deals with them).
TEST_F(IntakeTest, TextsWithDelimiterBytesAreDroppedAndOthersPassByteForByte) {
    auto& s = subscribe(15, -1);
    Publisher alarm(devpaths::kAlarmSocket);
    Publisher mgr(devpaths::kMgrApiWsSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    ASSERT_EQ(mgr.greeting(), "1234");
    const std::string delimiter("\x05\x07\x07\x05", 4);
    struct text_case {
        const char* what;
        Publisher* via;
        config_plugin::publisher_socket socket;
        std::string text;
    };
    const text_case dropped[] = {
        {"alarm text with the delimiter", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":1}" + delimiter + "{\"data\":{\"forged\":true}}"},
        {"alarm text ending in the delimiter", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":1}" + delimiter},
        {"alarm text ending in 05 07 07", &alarm, config_plugin::kAlarmSocket,
         std::string("{\"a\":1}\x05\x07\x07", 10)},
        {"alarm text with a lone 0x05", &alarm, config_plugin::kAlarmSocket, "{\"a\":\"\x05\"}"},
        {"alarm text with a lone 0x07", &alarm, config_plugin::kAlarmSocket, "{\"a\":\"\x07\"}"},
        {"mgr-api text with the delimiter", &mgr, config_plugin::kMgrApiSocket,
         "{\"sid\":-1,\"m\":\"" + delimiter + "\"}"},
        {"mgr-api text with 07 05", &mgr, config_plugin::kMgrApiSocket,
         "{\"sid\":-1,\"m\":\"\x07\x05\"}"},
    };
    const std::string marker = R"({"sid":-1,"m":"marker"})";
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.what);
        const uint64_t before = plugin_->texts_dropped[c.socket].load();
        LogCapture log;
        const std::string delimited =
            c.via == &alarm ? alarm_message(c.text) : mgr_api_message(c.text);
        ASSERT_TRUE(c.via->send(delimited));
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return plugin_->texts_dropped[c.socket].load() == before + 1; }));
        ASSERT_TRUE(alarm.send(alarm_message(marker)));
        EXPECT_EQ(s.read_frames_upto(marker), std::vector<std::string>{marker});
        if (log.count(LogCapture::Line::kLogger, "dropped a ") == 1) {
            // Rate-limited: when this drop got its line, the line says which
            // socket and why.
            const std::string expected = "dropped a " + std::to_string(c.text.size()) +
                                         "-byte text from the " +
                                         config_plugin::kPublisherSocketNames[c.socket] +
                                         ": it holds a raw 0x05 or 0x07 byte";
            EXPECT_EQ(errors(log, expected), 1u);
        }
    }
    const text_case passed[] = {
        {"alarm text with a byte that is not UTF-8", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":\"\xff\"}"},
        {"alarm text with a surrogate", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":\"\xed\xa0\x80\"}"},
        {"alarm text with the last code point", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":\"\xf4\x8f\xbf\xbf\"}"},
        {"alarm text with other control bytes", &alarm, config_plugin::kAlarmSocket,
         "{\"a\":\"\x01\x04\x06\x08\x1f\"}"},
        {"alarm text cut inside a character", &alarm, config_plugin::kAlarmSocket,
         "{\"m\":\"\xe2\x82"},
    };
    for (const auto& c : passed) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.via->send(c.via == &alarm ? alarm_message(c.text) : mgr_api_message(c.text)));
        EXPECT_EQ(s.read_frames(1), std::vector<std::string>{c.text});
    }
    EXPECT_EQ(plugin_->texts_dropped[config_plugin::kAlarmSocket].load(), 5u);
    EXPECT_EQ(plugin_->texts_dropped[config_plugin::kMgrApiSocket].load(), 2u);
}

TEST_F(IntakeTest, DropsAreLoggedAtMostOnceASecondPerSocket) {
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    LogCapture log;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(alarm.send(alarm_message("bad \x07")));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return plugin_->texts_dropped[config_plugin::kAlarmSocket].load() == 50; }));
    EXPECT_LE(errors(log, "-byte text from the alarm socket"), 2u);
}

// Two subscribers share session 7, one has session 8 and one has no context, so a single message
// can show delivery to several, to one or to none.
TEST_F(IntakeTest, MgrApiMessagesAreAddressedBySessionId) {
    auto& a7 = subscribe(21, 7);
    auto& b7 = subscribe(22, 7);
    auto& c8 = subscribe(23, 8);
    auto& none = subscribe(24, nullptr);
    Publisher mgr(devpaths::kMgrApiWsSocket);
    ASSERT_EQ(mgr.greeting(), "1234");

    struct Case {
        const char* text;
        bool to_a7, to_b7, to_c8, to_none;
        // Compared only when `sent_to_sid_lines` is not 0; the other rows leave it empty.
        const char* sent_to_sid_line;
        size_t sent_to_sid_lines;
        size_t invalid_sid_errors;
    };
    // Sid 7 matches two channels and so logs two lines. Sid 99 is valid but matches nobody, which
    // is silent and no error. A sid given as the string "7" is refused like text that is not JSON,
    // with one error line each.
    const Case cases[] = {
        {R"({"sid":-1,"m":"all"})", true, true, true, true, "", 0, 0},
        {R"({"sid":7,"m":"seven"})", true, true, false, false, "sent to sid 7 [", 2, 0},
        {R"({"sid":8,"m":"eight"})", false, false, true, false, "sent to sid 8 [", 1, 0},
        {R"({"sid":99,"m":"nobody"})", false, false, false, false, "", 0, 0},
        {R"({"sid":"7","m":"not a number"})", false, false, false, false, "", 0, 1},
        {R"(not json)", false, false, false, false, "", 0, 1},
    };
    // Each case is followed by a message for everyone: a channel's next
    // message shows whether the case reached it.
    const std::string marker = R"({"sid":-1,"m":"marker"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, made before the send, keeps the counts free of lines from
        // earlier cases.
        LogCapture log;
        ASSERT_TRUE(mgr.send(mgr_api_message(c.text)));
        ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger,
                                 std::string("got message from mgr api ") + c.text));
        // The marker travels on the same connection behind the case, so when it arrives the case
        // has been dealt with and its log lines can be counted. Being sent to sid -1, it adds no
        // "sent to sid" line of its own.
        ASSERT_TRUE(mgr.send(mgr_api_message(marker)));
        const std::pair<intake::Subscriber*, bool> who[] = {
            {&a7, c.to_a7}, {&b7, c.to_b7}, {&c8, c.to_c8}, {&none, c.to_none}};
        for (const auto& [sub, reached] : who) {
            // Reading up to the marker proves that a message did not come without waiting for a
            // timeout.
            const auto got = sub->read_frames_upto(marker);
            if (reached) {
                EXPECT_EQ(got, (std::vector<std::string>{c.text, marker}));
            } else {
                EXPECT_EQ(got, (std::vector<std::string>{marker}));
            }
        }
        // This counts the lines for any sid and the next check those for the expected sid. Equal
        // counts mean that no line names another session.
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, "sent to sid "), c.sent_to_sid_lines);
        if (c.sent_to_sid_lines) {
            EXPECT_EQ(log.count(LogCapture::Line::kLogger, c.sent_to_sid_line),
                      c.sent_to_sid_lines);
        }
        EXPECT_EQ(errors(log, "invalid sid. do nothing."), c.invalid_sid_errors);
    }
}

TEST_F(IntakeTest, EmptyAndUnconvertedMessagesAreDropped) {
    auto& s = subscribe(31, 1);
    Publisher alarm(devpaths::kAlarmSocket);
    Publisher maep(devpaths::kMaepSocket);
    Publisher mgr(devpaths::kMgrApiWsSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    ASSERT_EQ(maep.greeting(), "1234");
    ASSERT_EQ(mgr.greeting(), "1234");
    LogCapture log;

    ASSERT_TRUE(alarm.send(std::string(1, '\0')));
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "got message via vorn:  ["));
    ASSERT_TRUE(mgr.send("x"));
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "got message from mgr api  ["));
    // An unknown command: what was read is taken as its record.
    ASSERT_TRUE(maep.send(maep_message(0x1820)));
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "got message via maep:  ["));

    const std::string marker = R"({"marker":1})";
    ASSERT_TRUE(alarm.send(alarm_message(marker)));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{marker});
    EXPECT_TRUE(s.partial().empty());
}

TEST_F(IntakeTest, MaepAlarmRecordBecomesItsEvent) {
    auto& s = subscribe(41, 1);
    Publisher maep(devpaths::kMaepSocket);
    ASSERT_EQ(maep.greeting(), "1234");
    uint32_t code = 0;
    ASSERT_EQ(alarm_code_from_name("ALARM_WLC_AP_CLIENT_ASSOCIATED", &code), 0);
    // The two strings end up in separate info entries: "ap-1" as the id under "access-points", and
    // the `client_mac` value as the id under "clients".
    const auto alarm = records::build_alarm(code, 0, "ap-1", R"({"client_mac":"00:11"})");
    ASSERT_TRUE(maep.send(maep_message(8216, alarm)));
    EXPECT_EQ(s.read_frames(1),
              std::vector<std::string>{
                  R"({"info":[{"id":"ap-1","key":"access-points"},{"id":"00:11","key":"clients"}],)"
                  R"("name":"ALARM_WLC_AP_CLIENT_ASSOCIATED","type":)" +
                  std::to_string(code) + "}"});
}

// The reload moment that an alarm text announces, fed to the handler as
// the alarm server hands messages over (with the NUL).
struct ReloadCase {
    const char* what;
    const char* text;
    // False means that the stored deadline must stay as it was, which differs from being set to 0.
    bool changes;
    // Ignored when `changes` is false; those rows hold 0.
    int64_t deadline;
};

class ReloadDeadline : public IntakeTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadDeadline, FollowsTheSystemReloadEntry) {
    const ReloadCase& c = GetParam();
    auto& s = subscribe(51, 1);
    // 777 is no row's expected deadline and is not the 0 stored by SetUp, so an untouched value
    // can be told from a reset one.
    constexpr int64_t kBefore = 777;
    reload_deadline.store(kBefore);
    std::string message = alarm_message(c.text);
    // The buffer refers to the bytes of `message` without copying them, so `message` must outlive
    // it. The size includes the NUL.
    HBuf buf(message.data(), message.size());
    // The direct call runs on the test's thread, so the deadline can be checked on return without
    // waiting.
    plugin_->on_alarm_message(nullptr, &buf);
    EXPECT_EQ(reload_deadline.load(), c.changes ? c.deadline : kBefore);
    // Delivered whatever it holds.
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{c.text});
}

// Only the first info entry counts, and its key must equal "system-reload" exactly once JSON
// escapes are resolved. A missing moment, or data that is missing or no object, gives 0; a string,
// null or 1e300 changes nothing. Fractions are cut toward zero: -12.9 gives -12. Integers keep
// their low 32 bits, read as signed: 4294967297 is 2^32 + 1 and gives 1, 2147483648 is 2^31 and
// gives -2147483648, and 18446744073709551615 has all bits set and gives -1.
const ReloadCase kReloadCases[] = {
    {"moment", R"({"info":[{"data":{"time_before_reload":1700000000},"key":"system-reload"}]})",
     true, 1700000000},
    {"no moment", R"({"info":[{"data":{},"key":"system-reload"}]})", true, 0},
    {"no data", R"({"info":[{"key":"system-reload"}]})", true, 0},
    {"negative", R"({"info":[{"data":{"time_before_reload":-30},"key":"system-reload"}]})", true,
     -30},
    {"fraction", R"({"info":[{"data":{"time_before_reload":12.9},"key":"system-reload"}]})", true,
     12},
    {"negative fraction",
     R"({"info":[{"data":{"time_before_reload":-12.9},"key":"system-reload"}]})", true, -12},
    {"true", R"({"info":[{"data":{"time_before_reload":true},"key":"system-reload"}]})", true, 1},
    {"false", R"({"info":[{"data":{"time_before_reload":false},"key":"system-reload"}]})", true, 0},
    {"low 32 bits",
     R"({"info":[{"data":{"time_before_reload":4294967297},"key":"system-reload"}]})", true, 1},
    {"low 32 bits signed",
     R"({"info":[{"data":{"time_before_reload":2147483648},"key":"system-reload"}]})", true,
     -2147483648LL},
    {"unsigned beyond int64",
     R"({"info":[{"data":{"time_before_reload":18446744073709551615},"key":"system-reload"}]})",
     true, -1},
    {"huge fraction", R"({"info":[{"data":{"time_before_reload":1e300},"key":"system-reload"}]})",
     false, 0},
    {"string moment", R"({"info":[{"data":{"time_before_reload":"5"},"key":"system-reload"}]})",
     false, 0},
    {"null moment", R"({"info":[{"data":{"time_before_reload":null},"key":"system-reload"}]})",
     false, 0},
    {"data not an object", R"({"info":[{"data":[1],"key":"system-reload"}]})", true, 0},
    {"key spelled with escapes",
     R"({"info":[{"data":{"time_before_reload":77},"key":"system\u002dreload"}]})", true, 77},
    {"key escaped in another member only",
     R"({"info":[{"data":{"time_before_reload":77},"key":"system_reload"}],"name":"a\"b"})", false,
     0},
    {"other case", R"({"info":[{"data":{"time_before_reload":5},"key":"System-reload"}]})", false,
     0},
    {"trailing space", R"({"info":[{"data":{"time_before_reload":5},"key":"system-reload "}]})",
     false, 0},
    {"second entry",
     R"({"info":[{"key":"x"},{"data":{"time_before_reload":5},"key":"system-reload"}]})", false, 0},
    {"no info", R"({"name":"x"})", false, 0},
    {"empty info", R"({"info":[]})", false, 0},
    {"key not a string", R"({"info":[{"data":{"time_before_reload":5},"key":5}]})", false, 0},
    {"info not an array", R"({"info":"system-reload"})", false, 0},
    {"not an object", R"([{"info":[{"key":"system-reload"}]}])", false, 0},
    {"not json", R"({"info":[{"key":"system-reload"})", false, 0},
    {"comment", R"({"info":[{"key":"system-reload"}]} // c)", false, 0},
};

// Each row runs as a test of its own, with a new plug-in and the deadline set back to 0 by SetUp.
INSTANTIATE_TEST_SUITE_P(Table, ReloadDeadline, ::testing::ValuesIn(kReloadCases),
                         testsupport::CaseName{});

// On a publisher's loop thread events are held until the read has been
// handled; a text that announces a reload is not: it is on the subscriber's
// channel (queued there or already with the peer; on libhv, handed to the
// channel's loop) by the time the handler has changed the deadline, before
// anything later in that loop task runs.
TEST_F(IntakeTest, ReloadAlarmOnALoopThreadIsOnTheChannelBeforeTheDeadlineChanges) {
    auto& s = subscribe(62, 1);
    const std::string text =
        R"({"info":[{"data":{"time_before_reload":4321},"key":"system-reload"}],)"
        R"("name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":90})";
    hv::EventLoopThread publisher_loop;
    publisher_loop.start(true);
    std::promise<std::pair<size_t, int64_t>> seen;
    publisher_loop.loop()->queueInLoop([&] {
        std::string message = alarm_message(text);
        HBuf buf(message.data(), message.size());
        plugin_->on_alarm_message(nullptr, &buf);
#if CP_EVENT_LIBHV
        // There a write is handed to the channel's own loop: what was handed
        // over before this point has been written once a later task ran there.
        std::promise<void> written;
        channel_loop::post(channel_loop::loop_of(*s.channel), [&] { written.set_value(); });
        written.get_future().wait();
#endif
        int readable = 0;
        (void)::ioctl(s.peer(), FIONREAD, &readable);
        seen.set_value(
            {s.channel->writeBufsize() + static_cast<size_t>(readable), reload_deadline.load()});
    });
    const auto [on_channel, deadline] = seen.get_future().get();
    EXPECT_EQ(deadline, 4321);
    EXPECT_EQ(on_channel, text.size() + intake::kDelimiter.size())
        << "the alarm was still held when the deadline changed";
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{text});
    publisher_loop.stop(true);
}

TEST_F(IntakeTest, SystemReloadAlarmOverTheSocketSetsTheDeadline) {
    auto& s = subscribe(61, 1);
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    const std::string text =
        R"({"info":[{"data":{"time_before_reload":1234567},"key":"system-reload"}],)"
        R"("name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":90})";
    ASSERT_TRUE(alarm.send(alarm_message(text)));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{text});
    // Here the handler runs on a server thread, so the test polls for the value and does not
    // assume that it is stored before the text is delivered.
    EXPECT_TRUE(testsupport::wait_until([] { return reload_deadline.load() == 1234567; }));
}

}  // namespace
