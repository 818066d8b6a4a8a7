#include "utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

struct utf8_case {
    const char* what;
    std::string text;
    bool valid;
};

const utf8_case kCases[] = {
    {"empty", "", true},
    {"ASCII with controls", std::string("a\tb\0c", 5), true},
    {"two-byte", "\xc3\xa9", true},
    {"three-byte", "\xe2\x82\xac", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"highest code point", "\xf4\x8f\xbf\xbf", true},
    {"last before the surrogates", "\xed\x9f\xbf", true},
    {"lone continuation byte", "\x80", false},
    {"C0 overlong of '/'", "\xc0\xaf", false},
    {"C1 overlong", "\xc1\xbf", false},
    {"three-byte overlong", "\xe0\x80\xaf", false},
    {"four-byte overlong", "\xf0\x80\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"F5 lead byte", "\xf5\x80\x80\x80", false},
    {"FF byte", "ok \xff", false},
    {"cut short at the end", "abc\xe2\x82", false},
    {"bad second continuation", "\xe2\x28\xa1", false},
    {"ASCII where a continuation belongs", "\xc3(", false},
};

TEST(Utf8, StrictValidation) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_utf8(c.text), c.valid);
    }
}

// The JSON library's strict serialisation agrees on every case.
TEST(Utf8, AgreesWithTheJsonSerialiser) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        bool dumps = true;
        try {
            (void)nlohmann::json(c.text).dump();
        } catch (const nlohmann::json::exception&) {
            dumps = false;
        }
        EXPECT_EQ(dumps, c.valid);
    }
}

}  // namespace
