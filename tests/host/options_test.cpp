// The daemon's command line: the connection caps and the HTTP address.

#include "options.h"

#include <gtest/gtest.h>

namespace {

using webconfigd::daemon_options;
using webconfigd::parse_options;
using webconfigd::parse_result;

size_t http_cap(const daemon_options& o) {
    return o.max_http_connections;
}
size_t publisher_cap(const daemon_options& o) {
    return o.max_publishers;
}

// The connection caps: --max-http-connections defaults to 512;
// --max-publisher-connections is not given (0, the plug-in keeps its own
// default) unless set. Both take 1..1000000 (the plug-in's range for the
// second); anything else is a bad command line that names the flag.
TEST(Options, ConnectionCapsHaveTheirDefaultsAndTakeOneToAMillion) {
    const char* const http = "--max-http-connections";
    const char* const publishers = "--max-publisher-connections";
    struct Case {
        const char* flag;
        size_t (*field)(const daemon_options&);
        std::vector<std::string> args;
        parse_result result;
        size_t cap;  // when run
    } cases[] = {
        {http, http_cap, {}, parse_result::run, 512},
        {http, http_cap, {http, "7"}, parse_result::run, 7},
        {http, http_cap, {http, "1000000"}, parse_result::run, 1000000},
        {http, http_cap, {http, "0"}, parse_result::error, 0},
        {http, http_cap, {http, "-3"}, parse_result::error, 0},
        {http, http_cap, {http, "12x"}, parse_result::error, 0},
        {http, http_cap, {http, "1000001"}, parse_result::error, 0},
        {http, http_cap, {http}, parse_result::error, 0},
        {publishers, publisher_cap, {}, parse_result::run, 0},
        {publishers, publisher_cap, {publishers, "1"}, parse_result::run, 1},
        {publishers, publisher_cap, {"--max-publisher-connections=200"}, parse_result::run, 200},
        {publishers, publisher_cap, {publishers, "1000000"}, parse_result::run, 1000000},
        {publishers, publisher_cap, {publishers, "0"}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers, "-3"}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers, "12x"}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers, ""}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers, "1000001"}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers, "99999999999999999999"}, parse_result::error, 0},
        {publishers, publisher_cap, {publishers}, parse_result::error, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " +
                     (c.args.empty() ? std::string("(none)") : c.args.back()));
        daemon_options out;
        std::string error;
        ASSERT_EQ(parse_options(c.args, out, error), c.result) << error;
        if (c.result == parse_result::run)
            EXPECT_EQ(c.field(out), c.cap);
        else
            EXPECT_NE(error.find(c.flag), std::string::npos) << error;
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

// The default is chosen by measurement (docs/benchmarks.md); --help and the
// README state it, so the parsed default and the help text must agree.
TEST(Options, IoThreadsDefaultTo2AsHelpSaysAndTakeOneTo64) {
    struct Case {
        std::vector<std::string> args;
        parse_result result;
        int threads;  // when run
    } cases[] = {
        {{}, parse_result::run, 2},
        {{"--io-threads", "1"}, parse_result::run, 1},
        {{"--io-threads", "64"}, parse_result::run, 64},
        {{"--io-threads", "0"}, parse_result::error, 0},
        {{"--io-threads", "65"}, parse_result::error, 0},
        {{"--io-threads", "2x"}, parse_result::error, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        daemon_options out;
        std::string error;
        ASSERT_EQ(parse_options(c.args, out, error), c.result) << error;
        if (c.result == parse_result::run)
            EXPECT_EQ(out.io_threads, c.threads);
        else
            EXPECT_NE(error.find("--io-threads"), std::string::npos) << error;
    }
    const std::string help = webconfigd::usage_text();
    const size_t at = help.find("--io-threads N");
    ASSERT_NE(at, std::string::npos);
    const size_t next = help.find("\n  --", at);
    EXPECT_NE(help.substr(at, next - at)
                  .find("(default " + std::to_string(daemon_options{}.io_threads) + ")"),
              std::string::npos)
        << help.substr(at, next - at);
}
