// The daemon's command line: the HTTP server's connection cap and address.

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

// --http takes a numeric address or localhost (the loopback address), and
// says what it expects otherwise, before anything is bound.
TEST(Options, HttpAddressIsNumericOrLocalhost) {
    const struct {
        const char* value;
        const char* address;  // nullptr: refused
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"},
        {"[::1]:8080", "::1"},
        {"[::1]:0", "::1"},
        {"gateway.local:80", nullptr},
        {"localhost.:80", nullptr},
        {":8080", nullptr},
        {"127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        daemon_options out;
        std::string error;
        const auto r = parse_options({"--http", c.value}, out, error);
        if (c.address) {
            ASSERT_EQ(r, parse_result::run) << error;
            EXPECT_EQ(out.http_address, c.address);
        } else {
            ASSERT_EQ(r, parse_result::error);
            EXPECT_NE(error.find("--http: "), std::string::npos) << error;
            EXPECT_NE(error.find("127.0.0.1:8080"), std::string::npos) << error;
        }
    }
}

}  // namespace
