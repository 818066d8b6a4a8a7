#pragma once
// Log lines of the host daemon itself.
//
// They go to the event library's default logger (stderr unless a handler is
// set), in the same form as the plug-in's logger lines: the text followed by
// " [file:line:function]". The plug-in's own statements (web_log.h) also
// reach the system log; the host's lines do not.
//
// Thread rules: any thread.

#include <cstring>

#include "hv/hlog.h"

namespace webconfigd {
inline const char* log_basename(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace webconfigd

#define HOST_LOG(level, fmt, ...)                                                \
    logger_print(hv_default_logger(), level, fmt " [%s:%d:%s]\n", ##__VA_ARGS__, \
                 webconfigd::log_basename(__FILE__), __LINE__, __func__)

#define HOST_LOG_DEBUG(fmt, ...) HOST_LOG(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define HOST_LOG_INFO(fmt, ...) HOST_LOG(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define HOST_LOG_WARN(fmt, ...) HOST_LOG(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define HOST_LOG_ERROR(fmt, ...) HOST_LOG(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
