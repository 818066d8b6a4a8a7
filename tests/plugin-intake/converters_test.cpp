// Event texts of configuration-manager notifications, alarm records and
// whole maep message records.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "test_support.h"

namespace {

using alarm_events::alarm_event_text;
using alarm_events::alarm_fields;

// Checks how binary records become JSON event texts, from the single converters up to whole
// message records. Configuration commands are converted by number, and alarms by name together
// with the fields that read_alarm takes from the raw bytes. message_record_text joins both paths:
// the command in the first two bytes picks the conversion, and an empty text means that there is
// no event. Shortened records are copied into blocks of their exact length, so that a read past
// the end can be detected.
std::string text_of(const std::vector<uint8_t>& record) {
    return alarm_events::message_record_text(record.data(), record.size());
}

// Looks the code up by name so that tests need not repeat its number. The lookup returns 0 on
// success; after a failure the test is marked as failed but continues with whatever code holds.
uint32_t code_of(const char* name) {
    uint32_t code = 0;
    EXPECT_EQ(alarm_code_from_name(name, &code), 0) << name;
    return code;
}

TEST(CfgmgrEvents, EachCommandGivesItsNameAndState) {
    // The command selects both the name and the state, and appears again unchanged as "type".
    struct Case {
        int command;
        const char* text;
    };
    const Case cases[] = {
        {4852,
         R"({"info":[{"data":{"state":"commit"},"key":"configuration"}],"name":"CFGMGR_CONFIG_APPLIED","type":4852})"},
        {4858,
         R"({"info":[{"data":{"state":"restore"},"key":"configuration"}],"name":"CFGMGR_CONFIG_RESTORE","type":4858})"},
        {4859,
         R"({"info":[{"data":{"state":"rollback"},"key":"configuration"}],"name":"CFGMGR_CONFIG_ROLLBACK","type":4859})"},
        {4860,
         R"({"info":[{"data":{"state":"confirm"},"key":"configuration"}],"name":"CFGMGR_CONFIG_CONFIRM","type":4860})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(cfgmgr2jsonString(c.command), c.text);
    }
    // An entry added to either map fails here, so the table above cannot fall behind unnoticed.
    EXPECT_EQ(cfgmgr_event_names.size(), 4u);
    EXPECT_EQ(cfgmgr_event_states.size(), 4u);
}

// The name decides the entries; every test is a case-sensitive substring
// search, taken in this order of precedence.
struct AlarmCase {
    // Describes the case for the reader of the table; the test body does not use it.
    const char* what;
    const char* name;
    // Only copied to "type". It has no influence on the entries: code 4 stands beside several
    // different texts, and the name passed to the converter is not looked up from it.
    uint32_t code;
    int32_t time_before_reload;
    std::string ap_id;
    // Parsed as JSON where the name calls for it. Empty, malformed and non-object texts each have
    // their own outcome in the table.
    std::string message_text;
    const char* info;  // the expected "info" array
};

class AlarmNameTests : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmNameTests, GiveTheseEntries) {
    const AlarmCase& c = GetParam();
    alarm_fields fields;
    fields.alarm_code = c.code;
    fields.time_before_reload = c.time_before_reload;
    fields.ap_id = c.ap_id;
    fields.message_text = c.message_text;
    const auto text = alarm_event_text(c.name, fields);
    // Must hold before the optional is dereferenced below.
    ASSERT_TRUE(text.has_value());
    // Keys come out sorted, so the text is "info", "name", "type" in that order and can be put
    // together by hand.
    EXPECT_EQ(*text, std::string(R"({"info":)") + c.info + R"(,"name":")" + c.name +
                         R"(","type":)" + std::to_string(c.code) + "}");
}

// A techsupport name uses message_text if there is one: valid JSON gives one entry, invalid JSON
// none, and an empty text falls through to the access-point rule. A traffic dump with an empty
// text gives nothing. STARTED is tested before SUCCESS, so a name with both reports "progress". An
// access-point name can add a client and then a reload entry: with "{}" and 8 seconds it gives
// both access point and reload, but with "nope" the failed parse ends the work before the reload
// entry. Entries already made are kept.
const AlarmCase kAlarmCases[] = {
    {"reload timer", "ALARM_ENVMON_SHUTDOWN_TIMER", 90, 30, "", "",
     R"([{"data":{"time_before_reload":30},"key":"system-reload"}])"},
    {"reload timer negative", "ALARM_ENVMON_SHUTDOWN_TIMER", 90, -5, "", "",
     R"([{"data":{"time_before_reload":-5},"key":"system-reload"}])"},
    {"techsupport started", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED", 1, 0, "ap1", R"({"a":1})",
     R"([{"data":{"message":{"a":1},"type":"started"},"key":"ap-troubleshooting"}])"},
    {"techsupport success", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_SUCCESS", 2, 0, "", "[1,2]",
     R"([{"data":{"message":[1,2],"type":"success"},"key":"ap-troubleshooting"}])"},
    {"techsupport neither word", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_FAILED", 3, 0, "", "\"x\"",
     R"([{"data":{"message":"x","type":"error"},"key":"ap-troubleshooting"}])"},
    {"techsupport not json", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED", 4, 0, "ap1", "{oops",
     "[]"},
    {"techsupport trailing garbage", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED", 4, 0, "", "{} x",
     "[]"},
    {"techsupport comment is not json", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED", 4, 0, "",
     "/*c*/{}", "[]"},
    {"techsupport empty text falls to access point", "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED", 5,
     0, "ap-7", "", R"([{"id":"ap-7","key":"access-points"}])"},
    {"dump STARTED before SUCCESS", "ALARM_WLC_TRAFFIC_DUMP_STARTED_SUCCESS", 6, 0, "", "1",
     R"([{"data":{"message":1,"type":"progress"},"key":"ap-traffic-dump"}])"},
    {"dump success", "ALARM_WLC_TRAFFIC_DUMP_SUCCESS", 7, 0, "", "null",
     R"([{"data":{"message":null,"type":"result"},"key":"ap-traffic-dump"}])"},
    {"dump error", "ALARM_WLC_TRAFFIC_DUMP_FAILED", 8, 0, "", "{}",
     R"([{"data":{"message":{},"type":"error"},"key":"ap-traffic-dump"}])"},
    {"dump empty text is not an access point", "ALARM_WLC_TRAFFIC_DUMP_STARTED", 9, 0, "ap1", "",
     "[]"},
    {"case matters", "alarm_wlc_ap_down", 10, 0, "ap1", "", "[]"},
    {"access point with client", "ALARM_WLC_AP_CLIENT_JOINED", 11, 0, "ap1",
     R"({"client_mac":"aa:bb","x":1})",
     R"([{"id":"ap1","key":"access-points"},{"id":"aa:bb","key":"clients"}])"},
    {"client id of any type", "ALARM_WLC_AP_CLIENT_JOINED", 11, 0, "", R"({"client_mac":5})",
     R"([{"id":5,"key":"clients"}])"},
    {"access point, array text", "ALARM_WLC_AP_DOWN", 12, 0, "ap1", R"(["client_mac"])",
     R"([{"id":"ap1","key":"access-points"}])"},
    {"access point, object without client_mac", "ALARM_WLC_AP_DOWN", 12, 0, "ap1", R"({"c":1})",
     R"([{"id":"ap1","key":"access-points"}])"},
    {"ap_id holding client_mac is only an id", "ALARM_WLC_AP_DOWN", 12, 0, "client_mac", "",
     R"([{"id":"client_mac","key":"access-points"}])"},
    {"access point and reload", "ALARM_WLC_AP_ALARM_ENVMON_SHUTDOWN_TIMER", 13, 8, "ap1", "{}",
     R"([{"id":"ap1","key":"access-points"},{"data":{"time_before_reload":8},"key":"system-reload"}])"},
    {"access point, bad text skips reload", "ALARM_WLC_AP_ALARM_ENVMON_SHUTDOWN_TIMER", 13, 8,
     "ap1", "nope", R"([{"id":"ap1","key":"access-points"}])"},
    {"progress skips reload", "ALARM_WLC_TRAFFIC_DUMP_ALARM_ENVMON_SHUTDOWN_TIMER", 14, 8, "", "1",
     R"([{"data":{"message":1,"type":"error"},"key":"ap-traffic-dump"}])"},
    {"unrelated name", "ALARM_SOMETHING_ELSE", 15, 8, "ap1", R"({"client_mac":1})", "[]"},
    {"unsigned type", "ALARM_X", 4294967295u, 0, "", "", "[]"},
    {"non-ASCII raw", "ALARM_WLC_AP_DOWN", 16, 0, "ap-\xc3\xa9", R"({"client_mac":"\u00e9"})",
     "[{\"id\":\"ap-\xc3\xa9\",\"key\":\"access-points\"},{\"id\":\"\xc3\xa9\",\"key\":\"clients\"}"
     "]"},
    // An identifier that is not UTF-8 cannot be serialised: it is left out.
    {"ap_id not UTF-8", "ALARM_WLC_AP_CLIENT_JOINED", 17, 0, "ap\xff", R"({"client_mac":1})",
     R"([{"id":1,"key":"clients"}])"},
    {"text not UTF-8", "ALARM_WLC_AP_CLIENT_JOINED", 17, 0, "ap", "\"\xff\"",
     R"([{"id":"ap","key":"access-points"}])"},
};

// Makes one test of each row, so a failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(Table, AlarmNameTests, ::testing::ValuesIn(kAlarmCases),
                         testsupport::CaseName{});

TEST(AlarmEvents, NameThatIsNotUtf8GivesNoEvent) {
    alarm_fields fields;
    // 0xC3 opens a two-byte UTF-8 sequence that never ends. A bad ap_id can be left out of the
    // entries, but an event cannot do without its name, so there is no event at all.
    EXPECT_FALSE(alarm_event_text("ALARM_\xc3", fields).has_value());
}

TEST(AlarmEvents, RecordUsesTheDeviceAlarmName) {
    const uint32_t code = code_of("ALARM_ENVMON_SHUTDOWN_TIMER");
    auto record = records::build_alarm(code, 30, "", "");
    // This form takes neither a name nor a length: the name is found from the code in the record,
    // and the record has to be complete.
    EXPECT_EQ(alarm2jsonString(reinterpret_cast<const alarm_s*>(record.data())),
              R"({"info":[{"data":{"time_before_reload":30},"key":"system-reload"}],)"
              R"("name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":)" +
                  std::to_string(code) + "}");
}

TEST(AlarmEvents, ApIdFillingItsFieldIsReadAsItsSixtyFourBytes) {
    // Sixty-four characters fill the field and leave no room for a NUL. Reading up to the first
    // NUL would run on into message_text and give 67 characters ending in "[1]".
    const std::string ap_id(64, 'a');
    // message_text follows the field at once: none of it may join the id.
    auto record = records::build_alarm(1, 0, ap_id, "[1]");
    alarm_fields fields;
    ASSERT_TRUE(alarm_events::read_alarm(record.data(), record.size(), &fields));
    EXPECT_EQ(fields.ap_id, ap_id);
    EXPECT_EQ(fields.message_text, "[1]");
    // The text parses as an array, which has no client_mac, so the access point is the only entry.
    EXPECT_EQ(alarm_event_text("ALARM_WLC_AP_DOWN", fields),
              R"({"info":[{"id":")" + ap_id +
                  R"(","key":"access-points"}],"name":"ALARM_WLC_AP_DOWN","type":1})");
}

TEST(AlarmEvents, ShortRecordsAreReadWithinTheirBytes) {
    // A heap block of exactly the record's size, so that a read past the
    // end shows under AddressSanitizer.
    const auto full = records::build_alarm(7, 0, std::string(64, 'b'), R"({"client_mac":1})");
    struct Case {
        size_t len;
        bool event;
        const char* text;
    };
    // The fixed part is the least that is accepted: one byte less gives false, and exactly that
    // length gives an empty text. Five bytes more give the first five characters of the text.
    // Losing just the NUL changes nothing, because the text also ends where the record ends.
    const Case cases[] = {
        {0, false, ""},
        {4, false, ""},
        {kAlarmFixedSize - 1, false, ""},
        {kAlarmFixedSize, true, ""},
        {kAlarmFixedSize + 5, true, R"({"cli)"},
        {full.size() - 1, true, R"({"client_mac":1})"},  // text without its NUL
        {full.size(), true, R"({"client_mac":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> exact(full.begin(), full.begin() + static_cast<long>(c.len));
        // Spare capacity behind the data could hide a read past the end.
        exact.shrink_to_fit();
        alarm_fields fields;
        // The empty record is passed as a null pointer, so the length has to be judged before any
        // byte is read.
        ASSERT_EQ(
            alarm_events::read_alarm(exact.empty() ? nullptr : exact.data(), exact.size(), &fields),
            c.event);
        if (c.event) {
            EXPECT_EQ(fields.alarm_code, 7u);
            // The id lies within the fixed part, so it is complete even in the shortest record
            // that is accepted.
            EXPECT_EQ(fields.ap_id, std::string(64, 'b'));
            EXPECT_EQ(fields.message_text, c.text);
        }
    }
}

TEST(MessageRecords, CommandBytesChooseTheConversion) {
    const uint32_t reload = code_of("ALARM_ENVMON_SHUTDOWN_TIMER");
    const auto alarm = records::build_alarm(reload, 12, "", "");
    auto as_alarm = records::build_message(0x2018, alarm);
    // 0x12F4 is 4852, the command for an applied configuration. It needs no payload.
    auto as_cfgmgr = records::build_message(0x12F4, {});
    // The alarm command 0x2018 with its two bytes exchanged. It must match nothing, which fixes
    // the byte order of the command.
    auto swapped = records::build_message(0x1820, alarm);
    const std::string alarm_text =
        R"({"info":[{"data":{"time_before_reload":12},)"
        R"("key":"system-reload"}],"name":"ALARM_ENVMON_SHUTDOWN_TIMER",)"
        R"("type":)" +
        std::to_string(reload) + "}";
    const std::string applied = cfgmgr2jsonString(4852);

    EXPECT_EQ(text_of(as_alarm), alarm_text);
    EXPECT_EQ(text_of(as_cfgmgr), applied);
    // An unknown command gives an empty text even though a valid alarm follows the header.
    EXPECT_EQ(text_of(swapped), "");
    // The exported form reads the same records.
    EXPECT_EQ(event2jsonString(reinterpret_cast<message_s*>(as_alarm.data())), alarm_text);
    EXPECT_EQ(event2jsonString(reinterpret_cast<message_s*>(as_cfgmgr.data())), applied);
    EXPECT_EQ(event2jsonString(reinterpret_cast<message_s*>(swapped.data())), "");
    // The remaining three configuration commands, also without payload, must give the same text as
    // the direct conversion.
    for (int command : {4858, 4859, 4860}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(text_of(records::build_message(static_cast<uint16_t>(command), {})),
                  cfgmgr2jsonString(command));
    }
}

TEST(MessageRecords, ShortRecordsGiveNoEvent) {
    const auto alarm = records::build_alarm(1, 0, "ap", "");
    const auto record = records::build_message(0x2018, alarm);
    // Shorter than the command, than the header, than the alarm's fixed part.
    for (size_t len : {size_t{0}, size_t{1}, size_t{51}, size_t{52}, record.size() - 2}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> exact(record.begin(), record.begin() + static_cast<long>(len));
        exact.shrink_to_fit();
        EXPECT_EQ(alarm_events::message_record_text(exact.data(), exact.size()), "");
    }
    // A configuration-manager command needs only its two bytes.
    const uint8_t applied[2] = {0x12, 0xF4};
    // Read with the high byte first, 0x12 0xF4 is 0x12F4, or 4852. The array ends there, so the
    // conversion must not look at a header.
    EXPECT_EQ(alarm_events::message_record_text(applied, 2), cfgmgr2jsonString(4852));
}

TEST(MessageRecords, AlarmTextWithoutItsNulEndsWithTheRecord) {
    const auto alarm = records::build_alarm(1, 0, "", "[1]");
    auto record = records::build_message(0x2018, alarm);
    record.pop_back();  // the NUL of message_text
    // Gives up the byte that pop_back left in the capacity, so that reading it can be noticed.
    record.shrink_to_fit();
    alarm_fields fields;
    // The alarm starts behind the message header, so the pointer moves forward and the length
    // shrinks by the same amount.
    ASSERT_TRUE(alarm_events::read_alarm(record.data() + kMessageHeaderSize,
                                         record.size() - kMessageHeaderSize, &fields));
    EXPECT_EQ(fields.message_text, "[1]");
    // The whole record takes the same path with its own length, and the missing NUL must not turn
    // it into "no event".
    EXPECT_NE(alarm_events::message_record_text(record.data(), record.size()), "");
}

}  // namespace
