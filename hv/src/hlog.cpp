// The default logger: formatted lines to stderr or to a handler.

#include "hv/hlog.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// Filters messages by level, puts local time and a level word in front, and passes the line to a
// handler or, without one, to stderr. logger_print() wraps its arguments for logger_vprint(),
// which does the work. Level and handler are atomic, so they can be changed while other threads
// log.
struct logger_s {
    std::atomic<int> level{LOG_LEVEL_DEBUG};
    std::atomic<logger_handler> handler{nullptr};
    std::mutex write_mutex;  // serialises lines written to stderr
};

namespace {

const char* level_word(int level) {
    switch (level) {
        case LOG_LEVEL_VERBOSE:
            return "VERBOSE";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_WARN:
            return "WARN";
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_FATAL:
            return "FATAL";
        default:
            return "SILENT";
    }
}

// Accepts exactly one digit from 0 to 6; anything else, such as "10" or "debug", leaves the
// default.
int initial_level() {
    const char* env = std::getenv("HV_LOG_LEVEL");
    if (env && env[0] >= '0' && env[0] <= '6' && env[1] == '\0') return env[0] - '0';
    return LOG_LEVEL_DEBUG;
}

logger_t* make_default_logger() {
    logger_t* l = new logger_t;  // lives for the whole process
    l->level.store(initial_level());
    return l;
}

}  // namespace

extern "C" {

// Initialisation of a local static is thread-safe, so the first calls may come from several
// threads at once.
logger_t* hv_default_logger(void) {
    static logger_t* logger = make_default_logger();
    return logger;
}

void logger_set_level(logger_t* logger, int level) {
    if (!logger) return;
    if (level < LOG_LEVEL_VERBOSE) level = LOG_LEVEL_VERBOSE;
    if (level > LOG_LEVEL_SILENT) level = LOG_LEVEL_SILENT;
    logger->level.store(level, std::memory_order_relaxed);
}

int logger_get_level(logger_t* logger) {
    return logger ? logger->level.load(std::memory_order_relaxed) : LOG_LEVEL_SILENT;
}

void logger_set_handler(logger_t* logger, logger_handler fn) {
    if (logger) logger->handler.store(fn);
}

void logger_vprint(logger_t* logger, int level, const char* fmt, va_list ap) {
    if (!logger || !fmt) return;
    if (level < logger->level.load(std::memory_order_relaxed) || level >= LOG_LEVEL_SILENT) return;

    char stack_buf[1024];
    char* buf = stack_buf;
    size_t cap = sizeof(stack_buf);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm_local;
    localtime_r(&tv.tv_sec, &tm_local);
    int head =
        std::snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s ", tm_local.tm_year + 1900,
                      tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
                      tm_local.tm_sec, static_cast<int>(tv.tv_usec / 1000), level_word(level));
    if (head < 0) return;

    va_list ap2;
    va_copy(ap2, ap);
    int body = std::vsnprintf(buf + head, cap - head, fmt, ap2);
    va_end(ap2);
    if (body < 0) return;
    char* heap = nullptr;
    const size_t need = static_cast<size_t>(head) + static_cast<size_t>(body);
    if (need >= cap) {
        cap = need + 1;
        heap = static_cast<char*>(std::malloc(cap));
        if (!heap) return;
        std::memcpy(heap, buf, head);
        buf = heap;
        std::vsnprintf(buf + head, cap - head, fmt, ap);
    }
    const int len = head + body;

    logger_handler fn = logger->handler.load();
    if (fn) {
        fn(level, buf, len);
    } else {
        std::lock_guard<std::mutex> lock(logger->write_mutex);
        std::fwrite(buf, 1, static_cast<size_t>(len), stderr);
        if (len == 0 || buf[len - 1] != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    std::free(heap);
}

void logger_print(logger_t* logger, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logger_vprint(logger, level, fmt, ap);
    va_end(ap);
}

}  // extern "C"
