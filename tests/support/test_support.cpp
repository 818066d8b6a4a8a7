#include "test_support.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "hv/hlog.h"
#include "log_to_stderr.h"
#include "lsyslog.h"
#include "unix_socket.h"

namespace testsupport {

namespace {
LogCapture* g_capture = nullptr;
std::mutex g_capture_mutex;
}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool leave_stale_unix_socket(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!cp::fill_unix_address(path, addr, error)) return false;
    cp::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = "bind " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;  // the descriptor closes here; the file stays
}

bool recv_until_nul(int fd, std::string& out) {
    out.clear();
    char c;
    for (;;) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        if (c == '\0') return true;
        out.push_back(c);
    }
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // One last check at the deadline lets a condition that came true during the final sleep
        // still count.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = this;
    SYSLOG_set_capture(&LogCapture::on_syslog, this);
    logger_set_level(hv_default_logger(), LOG_LEVEL_VERBOSE);
    logger_set_handler(hv_default_logger(), &LogCapture::on_logger);
}

LogCapture::~LogCapture() {
    logger_set_handler(hv_default_logger(), cp_log_to_stderr);
    SYSLOG_set_capture(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = nullptr;
}

void LogCapture::on_syslog(int level, const char* line, void* user) {
    static_cast<LogCapture*>(user)->add(Line::kSyslog, level, line);
}

void LogCapture::on_logger(int level, const char* buf, int len) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture) g_capture->add(Line::kLogger, level, std::string(buf, static_cast<size_t>(len)));
}

void LogCapture::add(Line::Sink sink, int level, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{sink, level, std::move(text)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<LogCapture::Line> LogCapture::matching(Line::Sink sink,
                                                   const std::string& needle) const {
    std::vector<Line> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
        if (l.sink == sink && l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool LogCapture::wait_for(Line::Sink sink, const std::string& needle,
                          std::chrono::milliseconds timeout) const {
    // count() takes and releases mutex_ on each poll, so new lines can be added between polls.
    return wait_until([&] { return count(sink, needle) > 0; }, timeout);
}

}  // namespace testsupport
