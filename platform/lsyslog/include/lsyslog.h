#pragma once
// liblsyslog: the device's system log.
//
// SYSLOG_flag_get tells whether a level is enabled for a facility;
// SYSLOG_message formats one line and hands it to syslog(3).
// Levels are syslog's: 0 emerg ... 3 err ... 6 info, 7 debug.
//
// Thread rules: any thread.

#include <cstdarg>

extern "C" {

// Non-zero when `level` is enabled for `facility`. Enabled are the levels up
// to LSYSLOG_LEVEL (environment, 0..7; default 6), for every facility.
int SYSLOG_flag_get(int facility, int level);

// Writes one line at `level`.
void SYSLOG_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook of this stand-in: when set, every line is also handed to `fn`
// (formatted, without a trailing newline). nullptr removes the hook.
typedef void (*syslog_capture_fn)(int level, const char* line, void* user);
void SYSLOG_set_capture(syslog_capture_fn fn, void* user);
}
