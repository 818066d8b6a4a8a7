#pragma once
// Shared test helpers.
//
// Every test binary runs with CONFIG_PLUGIN_ROOT set to a fresh temporary
// directory (made by test_main.cpp before any test runs, removed after) in
// which var/sockets and var/lib/vorn exist.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The private device root of this test binary.
const std::string& root();

// Names the cases of a value-parameterised suite after their `what` text:
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(kCases),
//                            testsupport::CaseName{});
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    }
};

// The whole content of the file at `path`, byte for byte; empty when it
// cannot be opened.
std::string read_file(const std::string& path);

// Leaves a socket file at `path` that nobody listens on, as a server that
// died leaves it: a stream socket bound there and closed. False, with
// `error` saying why, when the bind fails.
bool leave_stale_unix_socket(const std::string& path, std::string* error = nullptr);

// Reads `fd` a byte at a time up to and including the next NUL and leaves
// the bytes before it in `out` (cleared first); false on EOF or an error
// before the NUL, with what did come in `out`.
bool recv_until_nul(int fd, std::string& out);

// Polls `pred` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Captures the lines of both log sinks (system log and the event library's
// default logger) while it lives. One instance at a time.
class LogCapture {
  public:
    struct Line {
        enum Sink { kSyslog, kLogger } sink;
        int level;
        std::string text;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Lines of one sink whose text contains `needle`.
    std::vector<Line> matching(Line::Sink sink, const std::string& needle) const;
    size_t count(Line::Sink sink, const std::string& needle) const {
        return matching(sink, needle).size();
    }
    void clear();
    // Waits until a line of `sink` containing `needle` appears.
    bool wait_for(Line::Sink sink, const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    static void on_syslog(int level, const char* line, void* user);
    static void on_logger(int level, const char* buf, int len);
    void add(Line::Sink sink, int level, std::string text);
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
