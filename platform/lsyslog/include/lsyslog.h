#pragma once
// liblsyslog: the device's system log.
//
// SYSLOG_flag_get tells whether a level is enabled for a facility;
// SYSLOG_message formats one line and hands it to syslog(3).
// Levels are syslog's: 0 emerg ... 3 err ... 6 info, 7 debug.
//
// Settings (environment, each read once, at the first call that needs it):
//   LSYSLOG_LEVEL   highest enabled level, -1..7 (-1: nothing); default 6.
//                   Any other value is ignored with one warning on stderr.
//   LSYSLOG_IDENT   the ident given to openlog(3); default: the program's
//                   name ("webconfigd" when it cannot be found).
//   LSYSLOG_STDERR  "1": every line is also written to stderr (one write per
//                   line, ending in a newline).
//   LSYSLOG_SYSLOG  "0": lines are not handed to syslog(3) (capture hook and
//                   stderr copy still get them).
// Lines go to syslog(3) with facility LOG_DAEMON.
//
// Thread rules: any thread.

#include <cstdarg>

extern "C" {

// Non-zero when `level` is enabled for `facility`. Enabled are the levels up
// to LSYSLOG_LEVEL (environment, 0..7; default 6), for every facility.
int SYSLOG_flag_get(int facility, int level);

// Writes one line at `level`. A level that SYSLOG_flag_get reports disabled
// writes nothing. Lines of any length are written whole; one trailing
// newline of the formatted text is dropped.
void SYSLOG_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook of this stand-in: when set, every line is also handed to `fn`
// (formatted, without a trailing newline). nullptr removes the hook.
// Once SYSLOG_set_capture returns, the previous hook is no longer called
// (and no call of it is still running). The hook must not call
// SYSLOG_set_capture; lines it logs itself are not handed back to it.
typedef void (*syslog_capture_fn)(int level, const char* line, void* user);
void SYSLOG_set_capture(syslog_capture_fn fn, void* user);

// Test and tool hook: replaces the enabled level (clamped to -1..7) for the
// rest of the process, as if LSYSLOG_LEVEL had said so. Returns the level
// that was in force.
int SYSLOG_set_level(int level);
}
