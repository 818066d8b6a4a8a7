// The log line of a refused or failed request.
#include "request_log.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using nlohmann::json;
using webconfigd::request_outcome;
using webconfigd::transport;

struct outcome_case {
    const char* what;
    transport kind;
    json request;
    json reply;
    const char* line;  // nullptr: no line
    bool failure;
};

const outcome_case kCases[] = {
    {"success has no line",
     transport::unix_socket,
     {{"method", "a.b"}},
     {{"data", {}}},
     nullptr,
     false},
    {"lock conflict is a refusal",
     transport::unix_socket,
     {{"method", "configuration.set"}},
     {{"error", {{"code", 409}, {"message", "edit mode is locked by user 'admin'"}}}},
     "client unix/7: configuration.set refused: error 409: edit mode is locked by user 'admin'",
     false},
    {"not logged in on websocket",
     transport::websocket,
     {{"method", "configuration.get"}},
     {{"error", {{"code", 1}, {"message", "not logged in: send session.login first"}}}},
     "client websocket/7: configuration.get refused: error 1: not logged in: send session.login "
     "first",
     false},
    {"no answer is a failure",
     transport::tcp,
     {{"method", "configuration.get"}},
     {{"error",
       {{"code", 1},
        {"message", "no answer from the management service (it may not be running)"}}}},
     "client tcp/7: configuration.get failed: error 1: no answer from the management service (it "
     "may not be running)",
     true},
    {"server error is a failure",
     transport::unix_socket,
     {{"method", "m"}},
     {{"error", {{"code", 500}, {"message", "internal"}}}},
     "client unix/7: m failed: error 500: internal",
     true},
    {"not JSON",
     transport::unix_socket,
     nullptr,
     {{"error", {{"code", 1}, {"message", "request is not JSON: parse error"}}}},
     "client unix/7: (not JSON) refused: error 1: request is not JSON: parse error",
     false},
    {"control characters are written out",
     transport::unix_socket,
     {{"method", "a\nb"}},
     {{"error", {{"code", -32601}, {"message", "unknown method 'a\nb'"}}}},
     "client unix/7: a\\x0Ab refused: error -32601: unknown method 'a\\x0Ab'",
     false},
    {"string error without code",
     transport::unix_socket,
     json::array(),
     {{"error", "bad"}},
     "client unix/7: (no method) refused: error 0: bad",
     false},
};

class RequestOutcome : public ::testing::TestWithParam<outcome_case> {};

TEST_P(RequestOutcome, NamesClientMethodAndErrorOnOneLine) {
    const auto& c = GetParam();
    const auto line = request_outcome(c.kind, 7, c.request, c.reply);
    if (!c.line) {
        EXPECT_FALSE(line);
        return;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.line);
    EXPECT_EQ(line->failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestOutcome, ::testing::ValuesIn(kCases),
                         testsupport::CaseName{});

TEST(RequestOutcome, LongMethodAndMessageAreCut) {
    const auto line =
        request_outcome(transport::unix_socket, 1, {{"method", std::string(500, 'm')}},
                        {{"error", {{"code", 400}, {"message", std::string(5000, 'x')}}}});
    ASSERT_TRUE(line);
    EXPECT_LT(line->text.size(), 400u);
    EXPECT_NE(line->text.find("..."), std::string::npos);
}

// Who changed what: one line per successful change, none for anything else.
TEST(ChangeLine, NamesUserAndWhatChanged) {
    const json ok = {{"data", json::object()}};
    const json refused = {{"error", {{"code", 409}, {"message", "locked"}}}};
    const struct {
        const char* what;
        json request;
        json reply;
        const char* line;  // nullptr: no line
    } cases[] = {
        {"set names the path, not the value",
         {{"method", "configuration.set"},
          {"args", {{"path", "/system/hostname"}, {"value", "s3"}}}},
         ok,
         "client unix/4: user 'ann' set /system/hostname"},
        {"commit",
         {{"method", "configuration.commit"}},
         ok,
         "client unix/4: user 'ann' committed the candidate configuration"},
        {"commit to confirm",
         {{"method", "configuration.commit"}, {"args", {{"confirm_timeout", 60}}}},
         ok,
         "client unix/4: user 'ann' committed the candidate configuration (confirm within 60 s)"},
        {"rollback",
         {{"method", "configuration.rollback"}},
         ok,
         "client unix/4: user 'ann' rolled back to the configuration before the last commit"},
        {"confirm",
         {{"method", "configuration.confirm"}},
         ok,
         "client unix/4: user 'ann' confirmed the last commit"},
        {"restore",
         {{"method", "configuration.restore"}},
         ok,
         "client unix/4: user 'ann' restored the candidate configuration from the running one"},
        {"a path with a line break stays one line",
         {{"method", "configuration.set"}, {"args", {{"path", "/a\nforged"}}}},
         ok,
         "client unix/4: user 'ann' set /a\\x0Aforged"},
        {"set without a path",
         {{"method", "configuration.set"}},
         ok,
         "client unix/4: user 'ann' set (no path)"},
        {"a refused set is no change",
         {{"method", "configuration.set"}, {"args", {{"path", "/x"}}}},
         refused,
         nullptr},
        {"a read is no change", {{"method", "configuration.get"}}, ok, nullptr},
        {"not JSON", nullptr, ok, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto line =
            webconfigd::change_line(transport::unix_socket, 4, "ann", c.request, c.reply);
        if (!c.line) {
            EXPECT_FALSE(line) << *line;
            continue;
        }
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.line);
        EXPECT_EQ(line->find("s3"), std::string::npos);
    }
}

}  // namespace
