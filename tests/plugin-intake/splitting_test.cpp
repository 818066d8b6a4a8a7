// Splitting of the maep and mgr-api sockets: every record or message whole and
// once, whatever the reads; the limits; the publisher connection cap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alarm-handler.h"
#include "intake_support.h"
#include "kvn-event-handler.h"
#include "publisher-splitting.h"
#include "test_support.h"

namespace {

using intake::errors;
using intake::IntakeTest;
using intake::maep_message;
using intake::Publisher;
using publisher_splitting::piece_kind;
using testsupport::LogCapture;

struct piece {
    piece_kind kind;
    std::string bytes;
    bool operator==(const piece& o) const { return kind == o.kind && bytes == o.bytes; }
};
std::ostream& operator<<(std::ostream& os, const piece& p) {
    return os << (p.kind == piece_kind::whole ? "whole " : "undelimited ") << p.bytes.size()
              << " bytes";
}

// Feeds `stream` cut at `cuts` (ascending offsets) to a fresh splitter.
template <class Splitter>
std::vector<piece> feed_cut(const std::string& stream, const std::vector<size_t>& cuts,
                            bool* too_long = nullptr) {
    Splitter f;
    std::vector<piece> out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const auto r =
            f.feed(stream.data() + from, end - from, [&](piece_kind k, std::string_view s) {
                out.push_back({k, std::string(s)});
            });
        if (too_long && r.too_long) *too_long = true;
        from = end;
    }
    return out;
}

std::string alarm_record(const std::string& text, const std::string& ap = "ap-1") {
    return maep_message(kCmdAlarm, records::build_alarm(90, 30, ap, text));
}

// Every way of cutting a stream in two (and byte by byte) gives the same
// pieces as the stream in one read.
template <class Splitter>
void expect_cut_anywhere(const std::string& stream, const std::vector<piece>& expected) {
    EXPECT_EQ(feed_cut<Splitter>(stream, {}), expected);
    for (size_t cut = 1; cut < stream.size(); ++cut)
        ASSERT_EQ(feed_cut<Splitter>(stream, {cut}), expected) << "cut at " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_cut<Splitter>(stream, every), expected);
}

TEST(MaepSplitter, RecordsAreWholeAndOnceWhereverTheReadsEnd) {
    const std::string cfg = maep_message(kCmdCfgmgrRollback);
    const std::string a1 = alarm_record(R"({"client_mac":"aa"})");
    // The ap_id fills its 64 bytes without a NUL: the record still ends at
    // the NUL of its text, never inside ap_id.
    const std::string a2 = alarm_record("", std::string(64, 'x'));
    ASSERT_EQ(cfg.size(), publisher_splitting::kCfgmgrRecordSize);
    expect_cut_anywhere<publisher_splitting::maep_splitter>(cfg + a1 + cfg + a2 + cfg,
                                                            {{piece_kind::whole, cfg},
                                                             {piece_kind::whole, a1},
                                                             {piece_kind::whole, cfg},
                                                             {piece_kind::whole, a2},
                                                             {piece_kind::whole, cfg}});
}

TEST(MaepSplitter, UnknownCommandTakesTheRestOfTheReadAsItsRecord) {
    const std::string cfg = maep_message(kCmdCfgmgrApplied);
    const std::string unknown = maep_message(0x1820, std::vector<uint8_t>(10, 'u'));
    // What follows the unknown record in its read goes with it; the next read
    // is split afresh.
    EXPECT_EQ(feed_cut<publisher_splitting::maep_splitter>(cfg + unknown + cfg,
                                                           {cfg.size() + unknown.size()}),
              (std::vector<piece>{{piece_kind::whole, cfg},
                                  {piece_kind::undelimited, unknown},
                                  {piece_kind::whole, cfg}}));
    EXPECT_EQ(feed_cut<publisher_splitting::maep_splitter>(unknown + cfg, {}),
              (std::vector<piece>{{piece_kind::undelimited, unknown + cfg}}));
}

TEST(MaepSplitter, AlarmRecordWithoutItsNulIsRefusedAtTheLimit) {
    publisher_splitting::maep_splitter f;
    const std::string head = alarm_record("x").substr(0, kMessageHeaderSize + kAlarmFixedSize);
    std::string text(publisher_splitting::kMaxPublisherMessage - head.size() - 1, 'a');
    size_t handed = 0;
    const auto count = [&](piece_kind, std::string_view) { ++handed; };
    // One byte short of the limit with the NUL still to come: kept.
    EXPECT_FALSE(f.feed(head.data(), head.size(), count).too_long);
    EXPECT_FALSE(f.feed(text.data(), text.size(), count).too_long);
    EXPECT_EQ(f.pending(), publisher_splitting::kMaxPublisherMessage - 1);
    // The NUL makes the largest record.
    EXPECT_FALSE(f.feed("\0", 1, count).too_long);
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(f.pending(), 0u);
    // One byte more and no NUL: refused, nothing kept.
    EXPECT_FALSE(f.feed(head.data(), head.size(), count).too_long);
    text += 'a';
    const auto r = f.feed(text.data(), text.size(), count);
    EXPECT_TRUE(r.too_long);
    EXPECT_EQ(r.dropped, publisher_splitting::kMaxPublisherMessage);
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_EQ(handed, 1u);
}

TEST(MgrApiSplitter, MessagesAreWholeAndOnceWhereverTheReadsEnd) {
    // Brackets and quotes inside strings, escapes, arrays, nesting, and
    // terminators of any value (a bracket among them).
    const std::string m1 = R"({"sid":5,"t":"}{][\"\\","a":[1,{"b":[]}]})";
    const std::string m2 = R"([{"sid":-1},"]"])";
    const std::string m3 = R"({})";
    const std::vector<piece> expected = {
        {piece_kind::whole, m1}, {piece_kind::whole, m2}, {piece_kind::whole, m3}};
    expect_cut_anywhere<publisher_splitting::mgr_api_splitter>(
        m1 + "\n" + m2 + std::string(1, '\0') + m3 + "}", expected);
}

TEST(MgrApiSplitter, WhatCannotBeDelimitedIsHandedOverAsItCame) {
    struct undelimited_case {
        const char* what;
        std::string first_read, second_read;
        std::vector<piece> expected;
    };
    const undelimited_case cases[] = {
        {"a text that is no object or array",
         "\"text\"Z",
         "",
         {{piece_kind::undelimited, "\"text\"Z"}}},
        {"leading white space", " {\"a\":1}\n", "", {{piece_kind::undelimited, " {\"a\":1}\n"}}},
        {"a message and a stray byte",
         "{\"a\":1}\n\n",
         "",
         {{piece_kind::whole, "{\"a\":1}"}, {piece_kind::undelimited, "\n"}}},
        {"the text done, its terminator in the next read",
         "{\"a\":1}",
         "Z{}\n",
         {{piece_kind::whole, "{\"a\":1}"}, {piece_kind::whole, "{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> cuts;
        if (!c.second_read.empty()) cuts.push_back(c.first_read.size());
        EXPECT_EQ(
            feed_cut<publisher_splitting::mgr_api_splitter>(c.first_read + c.second_read, cuts),
            c.expected);
    }
}

TEST(MgrApiSplitter, MessagesUpToTheLimitPassAndLongerOnesAreRefused) {
    const auto message = [](size_t text_size) {
        std::string m = "{\"sid\":-1,\"p\":\"";
        m.append(text_size - m.size() - 2, 'p');
        return m + "\"}";
    };
    const size_t most = publisher_splitting::kMaxPublisherMessage - 1;  // and its terminator
    bool too_long = false;
    const auto got = feed_cut<publisher_splitting::mgr_api_splitter>(message(most) + "\n",
                                                                     {65536, 1000000}, &too_long);
    EXPECT_FALSE(too_long);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), most);
    too_long = false;
    EXPECT_TRUE(feed_cut<publisher_splitting::mgr_api_splitter>(message(most + 1) + "\n", {65536},
                                                                &too_long)
                    .empty());
    EXPECT_TRUE(too_long);
    // In one read as well.
    too_long = false;
    EXPECT_TRUE(
        feed_cut<publisher_splitting::mgr_api_splitter>(message(most + 1) + "\n", {}, &too_long)
            .empty());
    EXPECT_TRUE(too_long);
}

// Over the socket: 2,000 records written back to back, one write each, all
// arrive, in order, each whole.
TEST_F(IntakeTest, EveryMaepRecordOfABurstArrivesInOrder) {
    auto& s = subscribe(201, 1);
    Publisher maep(devpaths::kMaepSocket);
    ASSERT_EQ(maep.greeting(), "1234");
    constexpr int kRecords = 2000;
    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) {
        const std::string record = i % 3 == 0
                                       ? maep_message(kCmdCfgmgrConfirm)
                                       : alarm_record("{\"client_mac\":" + std::to_string(i) + "}");
        expected.push_back(alarm_events::message_record_text(record.data(), record.size()));
        ASSERT_TRUE(maep.send(record));
    }
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
        auto more = s.read_frames(expected.size() - got.size(), std::chrono::seconds(10));
        if (more.empty()) break;
        for (auto& m : more) got.push_back(std::move(m));
    }
    std::printf("[ figures  ] %zu of %d maep records delivered\n", got.size(), kRecords);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(plugin_->records_received[config_plugin::kMaepSocket].load(),
              static_cast<uint64_t>(kRecords));
#if !CP_EVENT_LIBHV
    // The event layer's per-socket count (the host's /metrics) counts
    // records too, not reads.
    EXPECT_EQ(plugin_->maep_server->metrics().messages_received, static_cast<uint64_t>(kRecords));
#endif
}

TEST_F(IntakeTest, MaepRecordsInOneWriteOrInPiecesArriveWholeAndOnce) {
    auto& s = subscribe(202, 1);
    Publisher maep(devpaths::kMaepSocket);
    ASSERT_EQ(maep.greeting(), "1234");
    const std::string cfg = maep_message(kCmdCfgmgrRestore);
    const std::string alarm = alarm_record(R"({"client_mac":"bb"})");
    const std::string cfg_text = cfgmgr2jsonString(kCmdCfgmgrRestore);
    const std::string alarm_text = alarm_events::message_record_text(alarm.data(), alarm.size());
    ASSERT_TRUE(maep.send(cfg + alarm + cfg));
    EXPECT_EQ(s.read_frames(3), (std::vector<std::string>{cfg_text, alarm_text, cfg_text}));
    // Cut inside the command, the header, the fixed part, the text, and
    // right before the NUL.
    for (size_t cut : {size_t{1}, size_t{30}, size_t{100}, size_t{175}, alarm.size() - 1}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(maep.send(alarm.substr(0, cut)));
        EXPECT_TRUE(intake::nothing_to_read(s.peer(), std::chrono::milliseconds(30)));
        ASSERT_TRUE(maep.send(alarm.substr(cut)));
        EXPECT_EQ(s.read_frames(1), std::vector<std::string>{alarm_text});
    }
}

TEST_F(IntakeTest, BytesThatAreNoMaepRecordAreCountedAndLogged) {
    auto& s = subscribe(203, 1);
    LogCapture log;
    {
        // A connection that closes inside a record.
        Publisher maep(devpaths::kMaepSocket);
        ASSERT_EQ(maep.greeting(), "1234");
        ASSERT_TRUE(maep.send(alarm_record("{}").substr(0, 92)));
        ASSERT_TRUE(testsupport::wait_until([&] {
            return plugin_->records_received[config_plugin::kMaepSocket].load() == 0 &&
                   log.count(LogCapture::Line::kLogger, "publisher connected") == 1;
        }));
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return plugin_->publisher_bytes_dropped[config_plugin::kMaepSocket].load() == 92; }));
    EXPECT_TRUE(
        log.wait_for(LogCapture::Line::kLogger,
                     "maep socket: dropped 92 bytes: the publisher closed inside a record"));
    // A record longer than the limit closes its publisher alone.
    Publisher big(devpaths::kMaepSocket);
    Publisher other(devpaths::kMaepSocket);
    ASSERT_EQ(big.greeting(), "1234");
    ASSERT_EQ(other.greeting(), "1234");
    (void)big.send(alarm_record(std::string(publisher_splitting::kMaxPublisherMessage, 'a')));
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_GE(plugin_->publisher_bytes_dropped[config_plugin::kMaepSocket].load(),
              92 + publisher_splitting::kMaxPublisherMessage);
    ASSERT_TRUE(other.send(maep_message(kCmdCfgmgrApplied)));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{cfgmgr2jsonString(kCmdCfgmgrApplied)});
}

TEST_F(IntakeTest, MgrApiMessagesArriveWholeWhateverTheReadsUpToTheLimit) {
    auto& s = subscribe(204, 5);
    Publisher mgr(devpaths::kMgrApiWsSocket);
    Publisher other(devpaths::kMgrApiWsSocket);
    ASSERT_EQ(mgr.greeting(), "1234");
    ASSERT_EQ(other.greeting(), "1234");
    // Together in one write, each with its own terminator.
    const std::string a = R"({"sid":5,"n":1})", b = R"({"sid":-1,"n":"}"})";
    ASSERT_TRUE(mgr.send(a + "\n" + b + std::string(1, '\0')));
    EXPECT_EQ(s.read_frames(2), (std::vector<std::string>{a, b}));
    // In pieces, the last one its terminator alone.
    ASSERT_TRUE(mgr.send(a.substr(0, 4)));
    ASSERT_TRUE(mgr.send(a.substr(4)));
    EXPECT_TRUE(intake::nothing_to_read(s.peer(), std::chrono::milliseconds(30)));
    ASSERT_TRUE(mgr.send("Z"));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{a});
    // The largest message, one write: far more than one read.
    size_t largest_delivered = 0;
    for (size_t size :
         {size_t{66038}, size_t{1} << 20, publisher_splitting::kMaxPublisherMessage - 1}) {
        std::string big = R"({"sid":-1,"p":")";
        big.append(size - big.size() - 2, 'p');
        big += "\"}";
        ASSERT_TRUE(mgr.send(big + "\n"));
        const auto got = s.read_frames(1, std::chrono::seconds(10));
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0], big);
        largest_delivered = got[0].size();
    }
    std::printf("[ figures  ] largest mgr-api message delivered: %zu bytes\n", largest_delivered);
    // One byte more closes that publisher alone, with a line that says why.
    LogCapture log;
    std::string too_big = R"({"sid":-1,"p":")";
    too_big.append(publisher_splitting::kMaxPublisherMessage - too_big.size() - 2, 'p');
    (void)mgr.send(too_big + "\"}\n");
    EXPECT_TRUE(mgr.closed_by_server());
    EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "mgr-api socket: dropped 209715"));
    ASSERT_TRUE(other.send(b + "\n"));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{b});
}

TEST(PublisherCap, OptionAndDescriptorLimitGiveTheCap) {
    struct cap_case {
        const char* option;
        uint64_t limit;
        uint32_t cap;
        const char* problem;  // a part of the warning, "" for none
    };
    const cap_case cases[] = {
        {nullptr, 1024, 64, ""},
        {"", 1024, 64, ""},
        {"100", 1024, 100, ""},
        {"170", 1024, 170, ""},
        {"171", 1024, 170, "171 publisher connections per socket do not fit"},
        {"64", 200, 33, "descriptor limit of 200"},
        {"5", 3, 1, "using 1"},
        {"0", 1024, 64, "'0' is not a whole number from 1 to 1000000"},
        {"-3", 1024, 64, "is not a whole number"},
        {"12x", 1024, 64, "is not a whole number"},
        {"1000001", UINT64_MAX, 64, "is not a whole number"},
        {"1000000", UINT64_MAX, 1000000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(unset)");
        const publisher_cap cap = publisher_connection_cap(c.option, c.limit);
        EXPECT_EQ(cap.per_socket, c.cap);
        if (*c.problem == '\0')
            EXPECT_EQ(cap.problem, "");
        else
            EXPECT_NE(cap.problem.find(c.problem), std::string::npos) << cap.problem;
    }
}

TEST_F(IntakeTest, PublisherConnectionsPastTheCapAreRefusedAndLoggedOnceASecond) {
    ASSERT_NO_FATAL_FAILURE(restart_with_publisher_cap("3"));
    auto& s = subscribe(205, 1);
    LogCapture log;
    std::vector<std::unique_ptr<Publisher>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Publisher>(devpaths::kMaepSocket));
        ASSERT_EQ(held.back()->greeting(), "1234");
    }
    constexpr int kRefused = 40;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefused; ++i) {
        Publisher p(devpaths::kMaepSocket);
        ASSERT_TRUE(p.connected());
        EXPECT_TRUE(p.closed_by_server());
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(plugin_->maep_server->refused(), static_cast<uint64_t>(kRefused));
    // One line a second at most, however slow the machine.
    const size_t lines = errors(log, "maep socket: publisher connection refused");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1);
    EXPECT_GE(errors(log, "3 open, the limit is 3"), 1u);
    // The other sockets have caps of their own. What a refused publisher
    // manages to write before its close is never delivered.
    Publisher mgr(devpaths::kMgrApiWsSocket);
    EXPECT_EQ(mgr.greeting(), "1234");
    std::vector<std::unique_ptr<Publisher>> alarms;
    for (int i = 0; i < 3; ++i) {
        alarms.push_back(std::make_unique<Publisher>(devpaths::kAlarmSocket));
        ASSERT_EQ(alarms.back()->greeting(), "1234");
    }
    for (int i = 0; i < 10; ++i) {
        Publisher p(devpaths::kAlarmSocket);
        (void)p.send(intake::alarm_message(R"({"refused":true})"));
        EXPECT_TRUE(p.closed_by_server());
    }
    ASSERT_TRUE(alarms[0]->send(intake::alarm_message(R"({"served":true})")));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"served":true})"});
    EXPECT_EQ(plugin_->alarm_server->refused(), 10u);
    // The held ones are served; once one goes, a new one gets in.
    ASSERT_TRUE(held[0]->send(maep_message(kCmdCfgmgrApplied)));
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{cfgmgr2jsonString(kCmdCfgmgrApplied)});
    held[0]->close();
    EXPECT_TRUE(testsupport::wait_until([&] {
        Publisher p(devpaths::kMaepSocket);
        return p.greeting(std::chrono::milliseconds(200)) == "1234";
    }));
}

// One connection per message, each closed before the next is opened, as
// fast as the greeting comes: the server sees each close before it has
// taken many more connections, however slow the machine, so a small cap
// is never reached and every message arrives once.
TEST_F(IntakeTest, APublisherThatClosesEachConnectionBeforeTheNextIsNeverRefused) {
    ASSERT_NO_FATAL_FAILURE(restart_with_publisher_cap("8"));
    auto& s = subscribe(206, 1);
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
        Publisher p(devpaths::kAlarmSocket);
        ASSERT_EQ(p.greeting(), "1234") << "connection " << i << " refused";
        ASSERT_TRUE(p.send(intake::alarm_message("{\"n\":" + std::to_string(i) + "}")));
    }
    EXPECT_EQ(plugin_->alarm_server->refused(), 0u);
    // Connections have no order among themselves: each message once.
    std::set<std::string> got;
    for (const auto& m : s.read_frames(kMessages)) EXPECT_TRUE(got.insert(m).second) << m;
    EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
}

}  // namespace
