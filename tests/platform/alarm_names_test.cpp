// Alarm names: a text for every code, the names the alarm converters look
// for, reverse lookup, and concurrent use.
#include "alarm_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The result is copied into a std::string, which must not be built from a null pointer. Tests that
// have to check for null call alarm_code_stringize directly instead.
std::string name_of(uint32_t code) {
    return alarm_code_stringize(&code);
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// The word the technical-support and traffic-dump converters derive from a
// name: "STARTED" is tested first, then "SUCCESS", anything else is an error.
std::string progress_kind(const std::string& name) {
    if (contains(name, "STARTED")) return "started";
    if (contains(name, "SUCCESS")) return "success";
    return "error";
}

// Copies the rows so that tests can use range loops and size(). The copy is shallow: each name
// still points at the text the table refers to.
std::vector<alarm_name_entry_t> table() {
    size_t count = 0;
    const alarm_name_entry_t* rows = alarm_code_table(&count);
    return std::vector<alarm_name_entry_t>(rows, rows + count);
}

TEST(AlarmNames, EveryCodeGetsANonNullName) {
    const auto rows = table();
    std::set<uint32_t> known;
    for (const auto& r : rows) known.insert(r.code);
    // 0 to 69999 covers the whole 16-bit range and some values past it, so a lookup that cut codes
    // to 16 bits would show up: 65626 would turn into 90 and get its name. The four extra values
    // sit around the sign bit and at the top of uint32_t.
    std::vector<uint32_t> codes;
    for (uint32_t c = 0; c < 70000; ++c) codes.push_back(c);
    for (uint32_t c : {0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) codes.push_back(c);
    for (uint32_t c : codes) {
        const char* name = alarm_code_stringize(&c);
        ASSERT_NE(name, nullptr) << c;
        // Codes with a row are checked here for non-null only; their exact text is compared in the
        // round-trip test.
        if (known.count(c) == 0) {
            ASSERT_STREQ(name, ALARM_NAME_UNKNOWN) << c;
        }
    }
    EXPECT_STREQ(alarm_code_stringize(nullptr), ALARM_NAME_UNKNOWN);
}

TEST(AlarmNames, TableIsSortedUniqueAndRoundTrips) {
    const auto rows = table();
    // Guards against an empty or nearly empty table, with which the loop below would pass without
    // checking anything.
    ASSERT_GT(rows.size(), 10u);
    std::set<std::string> names;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (i > 0) {
            // Strictly less between neighbours proves both the order and that no code occurs
            // twice.
            EXPECT_LT(rows[i - 1].code, rows[i].code);
        }
        EXPECT_TRUE(names.insert(rows[i].name).second) << "duplicate name";
        // rfind with position 0 can match only at the start, so this is a prefix test: 0 for a
        // match, npos otherwise.
        EXPECT_EQ(std::string(rows[i].name).rfind("ALARM_", 0), 0u);
        // A row with the fallback text would make a known code look unknown, and the reverse
        // lookup of that text has to fail.
        EXPECT_STRNE(rows[i].name, ALARM_NAME_UNKNOWN);
        EXPECT_EQ(name_of(rows[i].code), rows[i].name);
        uint32_t code = 0;
        ASSERT_EQ(alarm_code_from_name(rows[i].name, &code), 0);
        EXPECT_EQ(code, rows[i].code);
    }
}

TEST(AlarmNames, ReverseLookupOfUnknownNamesFails) {
    // An arbitrary start value that shows whether a failed lookup writes to its output; it must
    // still be there after each miss.
    uint32_t code = 12345;
    // Near misses of real names: a bare prefix, lower case, a trailing space and an added suffix.
    // They pass only if the lookup compares the whole name, case included.
    for (const char* name : {ALARM_NAME_UNKNOWN, "", "ALARM_WLC_AP", "alarm_wlc_ap_up",
                             "ALARM_WLC_AP_UP ", "ALARM_ENVMON_SHUTDOWN_TIMER_X"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(alarm_code_from_name(name, &code), -1);
        EXPECT_EQ(code, 12345u);
    }
    EXPECT_EQ(alarm_code_from_name(nullptr, &code), -1);
    // The output pointer is optional, so a caller can ask merely whether a name exists.
    EXPECT_EQ(alarm_code_from_name("ALARM_WLC_AP_UP", nullptr), 0);
}

// What the alarm converters look for, by code.
TEST(AlarmNames, ConverterRelevantNamesArePresent) {
    struct Case {
        uint32_t code;
        const char* family;  // substring the converter tests first
        const char* kind;    // progress word, or nullptr
    };
    const Case cases[] = {
        {ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED, "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD",
         "started"},
        {ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_SUCCESS, "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD",
         "success"},
        {ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_ERROR, "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD",
         "error"},
        {ALARM_CODE_WLC_TRAFFIC_DUMP_STARTED, "ALARM_WLC_TRAFFIC_DUMP", "started"},
        {ALARM_CODE_WLC_TRAFFIC_DUMP_SUCCESS, "ALARM_WLC_TRAFFIC_DUMP", "success"},
        {ALARM_CODE_WLC_TRAFFIC_DUMP_ERROR, "ALARM_WLC_TRAFFIC_DUMP", "error"},
        {ALARM_CODE_WLC_AP_UP, "ALARM_WLC_AP", nullptr},
        {ALARM_CODE_WLC_AP_DOWN, "ALARM_WLC_AP", nullptr},
        {ALARM_CODE_WLC_AP_CLIENT_ASSOCIATED, "ALARM_WLC_AP", nullptr},
        {ALARM_CODE_WLC_AP_CLIENT_DISASSOCIATED, "ALARM_WLC_AP", nullptr},
        {90, "ALARM_ENVMON_SHUTDOWN_TIMER", nullptr},
    };
    for (const Case& c : cases) {
        const std::string name = name_of(c.code);
        SCOPED_TRACE(std::to_string(c.code) + " " + name);
        EXPECT_TRUE(contains(name, c.family));
        // Rows without a kind are skipped because progress_kind has no neutral answer:
        // ALARM_WLC_AP_UP holds neither word and would come out as "error".
        if (c.kind) {
            EXPECT_EQ(progress_kind(name), c.kind);
        }
    }
    EXPECT_EQ(name_of(90), "ALARM_ENVMON_SHUTDOWN_TIMER");
    // Ties the constant to the literal 90 used in the table above and in the overlap test below.
    EXPECT_EQ(ALARM_CODE_ENVMON_SHUTDOWN_TIMER, 90u);
}

// No name is caught by a converter test it is not meant for.
TEST(AlarmNames, FamiliesDoNotOverlapByAccident) {
    for (const auto& r : table()) {
        const std::string name = r.name;
        SCOPED_TRACE(name);
        if (contains(name, "ALARM_WLC_TRAFFIC_DUMP")) {
            EXPECT_FALSE(contains(name, "ALARM_WLC_AP"));
        }
        if (contains(name, "ALARM_ENVMON_SHUTDOWN_TIMER")) {
            EXPECT_EQ(r.code, 90u);
        }
        // With both words in one name, progress_kind would answer "started" and hide the success.
        if (contains(name, "STARTED")) {
            EXPECT_FALSE(contains(name, "SUCCESS"));
        }
    }
}

TEST(AlarmNames, ConcurrentLookupsFromEightThreadsAgree) {
    std::vector<uint32_t> codes;
    for (uint32_t c = 0; c < 2000; ++c) codes.push_back(c);
    for (const auto& r : table()) codes.push_back(r.code);
    codes.push_back(std::numeric_limits<uint32_t>::max());
    // Filled on one thread before the others start; from then on codes and expected are only read,
    // so they need no lock.
    std::vector<std::string> expected;
    for (uint32_t c : codes) expected.push_back(name_of(c));

    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no atomics; they are read after the joins.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < codes.size(); ++i) {
                    const char* name = alarm_code_stringize(&codes[i]);
                    // The null test comes first, since comparing a std::string with a null pointer
                    // is undefined.
                    if (!name || expected[i] != name) ++mismatches[static_cast<size_t>(t)];
                    uint32_t back = 0;
                    // Codes without a row are left out, as the fallback text has no way back to a
                    // code.
                    if (expected[i] != ALARM_NAME_UNKNOWN &&
                        (alarm_code_from_name(name, &back) != 0 || back != codes[i]))
                        ++mismatches[static_cast<size_t>(t)];
                }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
