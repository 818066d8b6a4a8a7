// The daemon's command line: the connection cap of the HTTP server.

#include "options.h"

#include <gtest/gtest.h>

namespace {

using webconfigd::daemon_options;
using webconfigd::parse_options;
using webconfigd::parse_result;

TEST(Options, HttpConnectionCapDefaultsTo512AndTakesAPositiveNumber) {
    struct Case {
        std::vector<std::string> args;
        parse_result result;
        size_t cap;  // when run
    } cases[] = {
        {{}, parse_result::run, 512},
        {{"--max-http-connections", "7"}, parse_result::run, 7},
        {{"--max-http-connections", "1000000"}, parse_result::run, 1000000},
        {{"--max-http-connections", "0"}, parse_result::error, 0},
        {{"--max-http-connections", "-3"}, parse_result::error, 0},
        {{"--max-http-connections", "12x"}, parse_result::error, 0},
        {{"--max-http-connections", "1000001"}, parse_result::error, 0},
        {{"--max-http-connections"}, parse_result::error, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        daemon_options out;
        std::string error;
        ASSERT_EQ(parse_options(c.args, out, error), c.result) << error;
        if (c.result == parse_result::run) {
            EXPECT_EQ(out.max_http_connections, c.cap);
        } else {
            EXPECT_NE(error.find("--max-http-connections"), std::string::npos) << error;
        }
    }
}

}  // namespace
