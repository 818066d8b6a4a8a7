// liblsyslog stand-in: level filter, formatting, syslog(3), stderr copy and
// the capture hook for tests.
#include "lsyslog.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kDefaultLevel = 6;
constexpr int kMinLevel = -1;  // nothing enabled
constexpr int kMaxLevel = 7;

int clamp_level(int level) {
    if (level < kMinLevel) return kMinLevel;
    if (level > kMaxLevel) return kMaxLevel;
    return level;
}

// Parses LSYSLOG_LEVEL: a whole decimal number in -1..7.
int level_from_env() {
    const char* env = std::getenv("LSYSLOG_LEVEL");
    if (!env || !*env) return kDefaultLevel;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (errno != 0 || end == env || *end != '\0' || v < kMinLevel || v > kMaxLevel) {
        std::fprintf(stderr, "lsyslog: ignoring LSYSLOG_LEVEL=\"%s\": expected -1..7; using %d\n",
                     env, kDefaultLevel);
        return kDefaultLevel;
    }
    return static_cast<int>(v);
}

bool env_is(const char* name, const char* value) {
    const char* env = std::getenv(name);
    return env && std::strcmp(env, value) == 0;
}

struct Settings {
    bool to_stderr;
    bool to_syslog;
};

const Settings& settings() {
    static const Settings s{env_is("LSYSLOG_STDERR", "1"), !env_is("LSYSLOG_SYSLOG", "0")};
    return s;
}

// The enabled level. kUnset until the environment has been read (or a
// SYSLOG_set_level call replaced it).
constexpr int kUnset = -100;
std::atomic<int> g_level{kUnset};

int current_level() {
    int level = g_level.load(std::memory_order_acquire);
    if (level != kUnset) return level;
    int expected = kUnset;
    const int from_env = level_from_env();
    // Another thread may have read it (or set it) meanwhile; keep the first.
    if (g_level.compare_exchange_strong(expected, from_env, std::memory_order_acq_rel))
        return from_env;
    return expected;
}

void open_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // openlog keeps the pointer: the ident lives as long as the process.
        static std::string ident = [] {
            const char* env = std::getenv("LSYSLOG_IDENT");
            if (env && *env) return std::string(env);
            if (program_invocation_short_name && *program_invocation_short_name)
                return std::string(program_invocation_short_name);
            return std::string("webconfigd");
        }();
        openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    });
}

// The capture hook. The mutex is held while the hook runs, so that
// SYSLOG_set_capture(nullptr, ...) returning means the old hook is done.
std::mutex g_capture_mutex;
syslog_capture_fn g_capture_fn = nullptr;
void* g_capture_user = nullptr;
std::atomic<bool> g_capture_set{false};
thread_local bool t_in_capture = false;

void hand_to_capture(int level, const char* line) {
    if (!g_capture_set.load(std::memory_order_acquire) || t_in_capture) return;
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (!g_capture_fn) return;
    t_in_capture = true;
    g_capture_fn(level, line, g_capture_user);
    t_in_capture = false;
}

void write_stderr(const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Formats into `out`; false when the format itself is broken.
__attribute__((format(printf, 2, 0))) bool format_line(std::string& out, const char* format,
                                                       va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
        return true;
    }
    out.resize(static_cast<size_t>(n) + 1);
    va_copy(copy, ap);
    const int m = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (m < 0) return false;
    out.resize(static_cast<size_t>(m) < out.size() ? static_cast<size_t>(m) : out.size() - 1);
    return true;
}

}  // namespace

extern "C" {

int SYSLOG_flag_get(int /*facility*/, int level) {
    return level >= 0 && level <= current_level() ? 1 : 0;
}

void SYSLOG_message(int level, const char* format, ...) {
    if (!format || !SYSLOG_flag_get(0, level)) return;
    std::string line;
    va_list ap;
    va_start(ap, format);
    const bool ok = format_line(line, format, ap);
    va_end(ap);
    if (!ok) line = std::string("(unformattable log line: ") + format + ")";
    if (!line.empty() && line.back() == '\n') line.pop_back();

    const Settings& s = settings();
    if (s.to_syslog) {
        open_once();
        syslog(LOG_DAEMON | (level & LOG_PRIMASK), "%s", line.c_str());
    }
    if (s.to_stderr) write_stderr(line);
    hand_to_capture(level, line.c_str());
}

void SYSLOG_set_capture(syslog_capture_fn fn, void* user) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture_fn = fn;
    g_capture_user = fn ? user : nullptr;
    g_capture_set.store(fn != nullptr, std::memory_order_release);
}

int SYSLOG_set_level(int level) {
    current_level();  // the environment's value, so that it is the one returned
    return g_level.exchange(clamp_level(level), std::memory_order_acq_rel);
}

}  // extern "C"
