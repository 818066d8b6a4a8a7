#pragma once
// Both log sinks formatted but dropped: the targets exercise the log
// statements (their formats see every input) without writing to stderr or
// to the machine's system log.

#include <cstdlib>

#include "hv/hlog.h"
#include "lsyslog.h"

namespace fuzzsupport {

inline void drop_log_line(int /*level*/, const char* /*line*/, int /*len*/) {}

inline void quiet_logs() {
    // Read once by the system log stand-in, before its first line.
    setenv("LSYSLOG_SYSLOG", "0", 1);
    unsetenv("LSYSLOG_STDERR");
    SYSLOG_set_level(7);
    logger_set_handler(hv_default_logger(), drop_log_line);
    logger_set_level(hv_default_logger(), LOG_LEVEL_DEBUG);
}

}  // namespace fuzzsupport
