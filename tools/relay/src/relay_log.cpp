#include "relay_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace relay {

void log_line(const char* format, ...) {
    char line[2048];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    size_t n = std::strftime(line, sizeof line, "%H:%M:%S webcfg-relay: ", &tm);
    va_list args;
    va_start(args, format);
    const int w = std::vsnprintf(line + n, sizeof line - n - 1, format, args);
    va_end(args);
    n = w < 0 ? n : std::min(sizeof line - 2, n + static_cast<size_t>(w));
    line[n++] = '\n';
    std::fwrite(line, 1, n, stderr);
}

}  // namespace relay

#include <chrono>

namespace relay {

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace relay
