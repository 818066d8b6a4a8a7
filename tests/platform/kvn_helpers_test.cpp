// Request helpers: member checks with their error reply, the generic
// success reply, and the addressee of mgr-api event messages.
#include "kvn_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Keys are paths with dots between the levels, and each value stands for the wanted type by
// example: 0 means an integer. A json object keeps its keys sorted, so args.user.sid is reported
// before sub_id whatever order is written here.
const json kSubscribeSpec = {{"args.user.sid", 0}, {"sub_id", 0}};

// Builds the complete reply expected for a refused request. `members` is the finished list, each
// path followed by its type in parentheses and joined with a comma and a space.
json error_reply(const std::string& members) {
    return {{"error", {{"code", 1}, {"message", "missing or invalid members: " + members}}}};
}

// One request checked against one spec. `failed` holds the exact member list of the error message,
// so a case fixes the order and the type words as well as the verdict.
struct CheckCase {
    const char* what;
    json request;
    json spec;
    const char* failed;  // nullptr: accepted; else the members named
};

TEST(CheckContains, TableOfRequests) {
    // The largest uint64_t, which the parser still stores as an unsigned integer, so it passes an
    // integer spec.
    const auto big_unsigned = json::parse("18446744073709551615");
    // Too large for any 64-bit integer, so the parser falls back to a double and the integer check
    // has to refuse it.
    const auto huge = json::parse("123456789012345678901234567890");  // only fits a double
    // The stored type decides, not the value: 7.0 is refused for an integer although it is whole,
    // while the example 0.5 accepts integers and fractions alike. Each step of a path has to be an
    // object, so an array, string or number on the way counts as a missing member, and so does a
    // single key spelled "args.user.sid". If several members fail, all are named in key order, as
    // in the swapped case: a, b, n, o, s.
    const CheckCase cases[] = {
        {"subscribe request",
         {{"method", "subscribe"}, {"sub_id", 7}, {"args", {{"user", {{"sid", 42}}}}}},
         kSubscribeSpec,
         nullptr},
        {"negative and unsigned integers",
         {{"sub_id", big_unsigned}, {"args", {{"user", {{"sid", -42}}}}}},
         kSubscribeSpec,
         nullptr},
        {"missing sub_id",
         {{"args", {{"user", {{"sid", 1}}}}}},
         kSubscribeSpec,
         "sub_id (integer)"},
        {"missing sid",
         {{"sub_id", 1}, {"args", {{"user", json::object()}}}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"both missing", json::object(), kSubscribeSpec,
         "args.user.sid (integer), sub_id (integer)"},
        {"fractional sub_id",
         {{"sub_id", 7.5}, {"args", {{"user", {{"sid", 1}}}}}},
         kSubscribeSpec,
         "sub_id (integer)"},
        {"whole float sub_id",
         {{"sub_id", 7.0}, {"args", {{"user", {{"sid", 1}}}}}},
         kSubscribeSpec,
         "sub_id (integer)"},
        {"huge number is not an integer",
         {{"sub_id", huge}, {"args", {{"user", {{"sid", 1}}}}}},
         kSubscribeSpec,
         "sub_id (integer)"},
        {"string sid",
         {{"sub_id", 1}, {"args", {{"user", {{"sid", "42"}}}}}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"boolean sid",
         {{"sub_id", 1}, {"args", {{"user", {{"sid", true}}}}}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"null sid",
         {{"sub_id", 1}, {"args", {{"user", {{"sid", nullptr}}}}}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"args is an array",
         {{"sub_id", 1}, {"args", json::array({json{{"user", {{"sid", 1}}}}})}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"args is a string",
         {{"sub_id", 1}, {"args", "user.sid"}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"user is a number",
         {{"sub_id", 1}, {"args", {{"user", 5}}}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"dotted key is not a path",
         {{"sub_id", 1}, {"args.user.sid", 1}},
         kSubscribeSpec,
         "args.user.sid (integer)"},
        {"request is an array", json::array({1, 2}), kSubscribeSpec,
         "args.user.sid (integer), sub_id (integer)"},
        {"request is a string", "subscribe", kSubscribeSpec,
         "args.user.sid (integer), sub_id (integer)"},
        {"request is null", nullptr, kSubscribeSpec, "args.user.sid (integer), sub_id (integer)"},
        {"empty spec", json::object(), json::object(), nullptr},
        {"number spec accepts any number",
         {{"a", 1}, {"b", -1}, {"c", 1.5}, {"d", big_unsigned}},
         {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}, {"d", 0.5}},
         nullptr},
        {"number spec refuses a string", {{"a", "1"}}, {{"a", 0.5}}, "a (number)"},
        {"other types",
         {{"s", "x"}, {"b", false}, {"o", json::object()}, {"a", json::array()}, {"n", nullptr}},
         {{"s", ""}, {"b", true}, {"o", json::object()}, {"a", json::array()}, {"n", nullptr}},
         nullptr},
        {"other types swapped",
         {{"s", 1}, {"b", "true"}, {"o", json::array()}, {"a", json::object()}, {"n", 0}},
         {{"s", ""}, {"b", true}, {"o", json::object()}, {"a", json::array()}, {"n", nullptr}},
         "a (array), b (boolean), n (null), o (object), s (string)"},
        {"non-UTF-8 member name is simply missing",
         {{"sub_id", 1}},
         {{"sub\xff", 0}},
         "sub\xff (integer)"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as an empty object, so the accepted cases can show that nothing was added and the
        // refused ones that the reply holds the error and nothing else.
        json errors = json::object();
        const bool ok = check_contains(c.request, errors, c.spec);
        if (!c.failed) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(errors, json::object());  // untouched
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errors, error_reply(c.failed));
        }
    }
}

TEST(CheckContains, SuccessLeavesErrorsUntouched) {
    // Starts with content because the table above begins with an empty object and could not tell
    // an untouched reply from one reset to empty.
    json errors = {{"keep", "me"}};
    const json request = {{"sub_id", 1}, {"args", {{"user", {{"sid", 2}}}}}};
    EXPECT_TRUE(check_contains(request, errors, kSubscribeSpec));
    EXPECT_EQ(errors, json({{"keep", "me"}}));
}

TEST(CheckContains, SpecThatIsNotAnObjectIsRefused) {
    for (const json& spec : {json::array({"sub_id"}), json("sub_id"), json(nullptr)}) {
        SCOPED_TRACE(spec.dump());
        json errors = json::object();
        EXPECT_FALSE(check_contains(json::object(), errors, spec));
        EXPECT_EQ(errors, json({{"error", {{"code", 1}, {"message", "invalid member list"}}}}));
    }
}

TEST(CheckContains, ErrorReplySerialisesAsTheClientSeesIt) {
    json errors = json::object();
    ASSERT_FALSE(check_contains(json::object(), errors, kSubscribeSpec));
    // Compares text instead of json values to pin the bytes sent: compact, with "code" before
    // "message". The raw string needs the delimiter j because the message ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    EXPECT_EQ(
        errors.dump(),
        R"j({"error":{"code":1,"message":"missing or invalid members: args.user.sid (integer), sub_id (integer)"}})j");
}

TEST(RpcGenericSuccess, FillsTheSuccessReply) {
    json reply = json::object();
    EXPECT_TRUE(rpc_generic_success(reply));
    EXPECT_EQ(reply.dump(), R"({"data":{"success":true}})");
    // A reply that already has content is replaced, not merged: "stale" must be gone afterwards.
    json other = {{"stale", 1}};
    EXPECT_TRUE(rpc_generic_success(other));
    EXPECT_EQ(other.dump(), R"({"data":{"success":true}})");
}

// `text` is a std::string so that a case can hold NUL bytes; those cases pass an explicit length,
// as a plain literal would end at the first NUL.
struct SidCase {
    const char* what;
    std::string text;
    int sid;
};

TEST(ExtractSid, TableOfMessages) {
    // A sid counts only if the whole text is one valid JSON object and its top-level "sid" is an
    // integer that fits 32 bits; everything else gives -127. So {"sid":7} gives 7, with white
    // space after it too, but a trailing NUL, a comment or a second document spoils it. A message
    // that really carries -127 cannot be told from a failure, while -1 comes through as the
    // broadcast value. The int32 minimum is written as a subtraction because 2147483648 does not
    // fit an int.
    const SidCase cases[] = {
        {"broadcast", R"({"sid":-1,"data":{"x":1}})", -1},
        {"one session", R"({"type":"x","sid":7})", 7},
        {"zero", R"({"sid":0})", 0},
        {"int32 max", R"({"sid":2147483647})", 2147483647},
        {"int32 min", R"({"sid":-2147483648})", -2147483647 - 1},
        {"above int32", R"({"sid":2147483648})", -127},
        {"below int32", R"({"sid":-2147483649})", -127},
        {"uint64 max", R"({"sid":18446744073709551615})", -127},
        {"beyond uint64", R"({"sid":123456789012345678901234567890})", -127},
        {"overflowing double", R"({"sid":1e400})", -127},
        {"whole float", R"({"sid":7.0})", -127},
        {"exponent", R"({"sid":1e3})", -127},
        {"string", R"({"sid":"7"})", -127},
        {"boolean", R"({"sid":true})", -127},
        {"null", R"({"sid":null})", -127},
        {"array", R"({"sid":[7]})", -127},
        {"no sid", R"({"data":{"sid":7}})", -127},
        {"other case", R"({"SID":7})", -127},
        {"top-level array", R"([{"sid":7}])", -127},
        {"top-level number", "7", -127},
        {"top-level string", R"("sid")", -127},
        {"empty", "", -127},
        {"white space", " \n\t", -127},
        {"not JSON", "hello world", -127},
        {"truncated", R"({"sid":7)", -127},
        {"trailing garbage", R"({"sid":7} x)", -127},
        {"two documents", R"({"sid":7}{"sid":8})", -127},
        {"trailing white space", "{\"sid\":7}\r\n ", 7},
        {"comment", R"({"sid":7 /* c */})", -127},
        {"trailing NUL", std::string("{\"sid\":7}\0", 10), -127},
        {"second message after a NUL", std::string("{\"sid\":7}\0{\"sid\":8}", 19), -127},
        {"NUL inside a string", std::string("{\"sid\":7,\"m\":\"a\0b\"}", 19), -127},
        {"non-UTF-8 byte in a string", "{\"sid\":7,\"m\":\"\xff\"}", -127},
        {"overlong UTF-8", "{\"sid\":7,\"m\":\"\xc0\xaf\"}", -127},
        {"valid UTF-8", "{\"sid\":7,\"m\":\"\xc3\xa9\xe2\x82\xac\"}", 7},
        {"invalid sid value itself", R"({"sid":-127})", -127},
    };
    for (const SidCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The function works on a copy, which leaves c.text as the reference for the comparison
        // below.
        std::string text = c.text;
        EXPECT_EQ(extract_sid_from_message(text), c.sid);
        EXPECT_EQ(text, c.text);  // delivered byte for byte afterwards
    }
}

TEST(ExtractSid, DeepNestingAndLargeMessagesNeitherCrashNorThrow) {
    // 100000 nested arrays, properly closed. A parser that used a stack frame per level could run
    // out of stack here. The sid stands before them, but the text after it still has to be well
    // formed for 3 to be returned.
    std::string deep =
        R"({"sid":3,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(extract_sid_from_message(deep), 3);
    // Nesting that is never closed: the input ends while 200000 arrays are open, which has to end
    // as an ordinary failure.
    std::string unbalanced = std::string(200000, '[');
    EXPECT_EQ(extract_sid_from_message(unbalanced), -127);
    // The sid follows a string of 1 MiB, so it is found only if the whole payload is read past.
    std::string large = R"({"payload":")" + std::string(1 << 20, 'p') + R"(","sid":11})";
    const std::string copy = large;
    EXPECT_EQ(extract_sid_from_message(large), 11);
    EXPECT_EQ(large, copy);
}

}  // namespace
