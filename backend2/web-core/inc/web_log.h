#pragma once
// Log statements of the web daemon and its plug-ins.
//
// Every statement goes to two sinks, in this order: the device's system log
// (facility 93, only when the level is enabled there), then the event
// library's default logger. An error statement is followed by the debug
// statement with the same text.
//
//   WEB_LOG_DEBUG("fire event %s", name);
//   WEB_LOG_ERROR("server socket creation error");
//
// Thread rules: any thread.

#include <cstring>

#include "hv/hlog.h"
#include "lsyslog.h"

#define WEB_LOG_FACILITY 93

// The file's base name, for the location in a line.
inline const char* web_log_basename(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

#define WEB_LOG_DEBUG(fmt, ...)                                                  \
    do {                                                                         \
        if (SYSLOG_flag_get(WEB_LOG_FACILITY, 7))                                \
            SYSLOG_message(7, "%%%s-%s-%s: %s:%d: " fmt, "WEB", "D", "DEBUG",    \
                           web_log_basename(__FILE__), __LINE__, ##__VA_ARGS__); \
        logger_print(hv_default_logger(), 1, "%s:%d: " fmt " [%s:%d:%s]\n",      \
                     web_log_basename(__FILE__), __LINE__, ##__VA_ARGS__,        \
                     web_log_basename(__FILE__), __LINE__, __func__);            \
    } while (0)

#define WEB_LOG_ERROR(fmt, ...)                                                      \
    do {                                                                             \
        if (SYSLOG_flag_get(WEB_LOG_FACILITY, 3))                                    \
            SYSLOG_message(3, "%%%s-%s-%s: " fmt, "WEB", "E", "ERR", ##__VA_ARGS__); \
        logger_print(hv_default_logger(), 4, fmt " [%s:%d:%s]\n", ##__VA_ARGS__,     \
                     web_log_basename(__FILE__), __LINE__, __func__);                \
        WEB_LOG_DEBUG(fmt, ##__VA_ARGS__);                                           \
    } while (0)
