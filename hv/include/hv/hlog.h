#pragma once
// Default logger of the event library.
//
// Thread rules: every function here may be called from any thread; a line
// handed to logger_print reaches the handler whole (one call per line).

#include <cstdarg>

#define LOG_LEVEL_VERBOSE 0
#define LOG_LEVEL_DEBUG 1
#define LOG_LEVEL_INFO 2
#define LOG_LEVEL_WARN 3
#define LOG_LEVEL_ERROR 4
#define LOG_LEVEL_FATAL 5
#define LOG_LEVEL_SILENT 6

extern "C" {

typedef struct logger_s logger_t;

// Receives each formatted line (with its trailing newline) and its length.
typedef void (*logger_handler)(int loglevel, const char* buf, int len);

// The process-wide logger. Writes to stderr unless a handler is set.
logger_t* hv_default_logger(void);

void logger_set_level(logger_t* logger, int level);
int logger_get_level(logger_t* logger);
// nullptr restores the stderr handler.
void logger_set_handler(logger_t* logger, logger_handler fn);

// Formats one line; lines below the logger's level are dropped before
// formatting. The handler gets the line prefixed by a time stamp and the
// level word, e.g. "2026-12-22 16:50:01.123 DEBUG ...".
void logger_print(logger_t* logger, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void logger_vprint(logger_t* logger, int level, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
}
