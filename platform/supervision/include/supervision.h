#pragma once
// Process supervision: readiness events, liveness and the watchdog.
//
// What a supervisor (or a test, or the demo) sees, all under devpaths:
//
//   /var/run/supervision/events/<name>      one file per fired event; the
//       name is the event name without its leading "/" ("/webconfigd_ready"
//       -> "webconfigd_ready"). Content, one "key=value" per line:
//         pid=<pid of the firing process>
//         time_ms=<wall clock, ms since the Unix epoch>
//         program=<program name>
//   /var/run/supervision/heartbeat/<pid>    the liveness record of a process:
//         pid=<pid>
//         program=<program name>
//         state=<first argument of the last send_signal_live; 0 before>
//         tag=<second argument of the last send_signal_live; 0 before>
//         count=<keep-alives so far: send_signal_live, set_timeout and
//                send_and_shift_timeout calls>
//         last_ms=<wall clock of the last keep-alive, ms since the epoch>
//         last_mono_ms=<CLOCK_MONOTONIC of the last keep-alive, ms>
//         period_ms=<the watchdog period; 0 while not armed>
//         deadline_mono_ms=<CLOCK_MONOTONIC by which the next keep-alive is
//                due; 0 while not armed>
//
// Files are replaced atomically (written aside, then renamed), so a reader
// never sees half a file. CLOCK_MONOTONIC is the same clock for every
// process of the machine, so another process can compare it with its own.
//
// Event names come from outside the process: a name is taken only when,
// after its one optional leading "/", it is 1..200 characters of
// [A-Za-z0-9_.:@+-], does not begin with "." and holds no "..". Any other
// name (a "/" inside, "..", empty) is refused and nothing is written.
//
// Results: 0 on success; non-zero (-1, with errno set) on failure. Callers
// may ignore them: a keep-alive (send_signal_live, set_timeout,
// send_and_shift_timeout) whose heartbeat file cannot be written is logged
// here, to the system log (liblsyslog), at most once a minute:
//   %SUPERVISION-E-ERR: watchdog: keep-alive not written: <reason> (<n> more since the last line)
// and, at the first keep-alive written after such a line, at info level:
//   %SUPERVISION-I-INFO: watchdog: keep-alive written again after <n> failures
// Nothing else is logged.
//
// Thread rules: any thread; the records passed in belong to the caller and
// are touched only during the call.

#include <cstdint>

extern "C" {

// The supervisor's watchdog record. Its content belongs to these routines;
// the caller keeps it in static storage and passes its address. A record
// that is all zero is valid (not yet armed).
//
// As the watchdog record (`timeout` of set_timeout and
// send_and_shift_timeout):
//   a  deadline: CLOCK_MONOTONIC ms by which the next keep-alive is due;
//      0 while not armed.
//   b  period in ms: how long a keep-alive keeps the process alive;
//      0 means SUPERVISION_DEFAULT_PERIOD_MS.
// As the shift record (`shift` of send_and_shift_timeout):
//   a  step in ms by which each counted keep-alive moves the deadline on;
//      0 means the watchdog record's period.
//   b  grace in ms added once to the new deadline; 0 for none.
// Negative values are refused.
typedef struct sv_timeout {
    int64_t a;
    int64_t b;
} sv_timeout_t;
static_assert(sizeof(sv_timeout_t) == 16, "the supervision records are 16 bytes");

// The period a watchdog gets when its record says 0: three times the
// plug-in's 10-second keep-alive interval.
#define SUPERVISION_DEFAULT_PERIOD_MS 30000

// Announces a named event (for instance "/webconfigd_ready") to the system:
// (re)writes its event file.
int global_event_fire(const char* event_name);

// Tells the supervisor that this process lives: `state` (non-zero: alive)
// and `tag` (an instance number of the caller's choosing) are recorded and
// the heartbeat file is written with the current time. State 0 means the
// process leaves supervision: its heartbeat file is removed.
int send_signal_live(int state, int tag);

// Arms the watchdog for this process: fills in the period (when 0) and sets
// the deadline to now + period; writes the heartbeat file.
int set_timeout(sv_timeout_t* timeout);

// Keeps the watchdog alive: the new deadline is
//   now + count * (shift->a ? shift->a : period) + shift->b,
// stored in `timeout` and in the heartbeat file. `shift` may be null (as if
// all zero). `count` must be at least 1.
int send_and_shift_timeout(sv_timeout_t* timeout, sv_timeout_t* shift, int count);

// ---- Readers for tools, tests and the demo -------------------------------

// The event file's path for `event_name` (the names accepted above), in
// `buf` of `size` bytes. 0 on success; -1 for a refused name or a too small
// buffer.
int supervision_event_path(const char* event_name, char* buf, unsigned long size);

typedef struct sv_event_info {
    int64_t pid;
    int64_t time_ms;  // wall clock, ms since the epoch
} sv_event_info_t;

// Waits up to `timeout_ms` (0: just looks) for the event to have been fired.
// 1 when its file is there (and fills `info` when not null), 0 when it is
// not there by then, -1 for a refused name.
int supervision_event_fired(const char* event_name, int timeout_ms, sv_event_info_t* info);

// Removes the event's file (a stale one from an earlier run). 0 when it is
// gone (or was never there), -1 for a refused name or when it cannot be
// removed.
int supervision_event_clear(const char* event_name);

typedef struct sv_heartbeat {
    int64_t pid;
    int64_t state;
    int64_t tag;
    int64_t count;
    int64_t last_ms;
    int64_t last_mono_ms;
    int64_t period_ms;
    int64_t deadline_mono_ms;
} sv_heartbeat_t;

// Reads the heartbeat file of process `pid`. 0 on success, -1 when there is
// none or it cannot be read.
int supervision_heartbeat_read(int pid, sv_heartbeat_t* out);

// Milliseconds since process `pid` last kept alive (CLOCK_MONOTONIC), or
// -1 when it has no heartbeat file.
int64_t supervision_heartbeat_age_ms(int pid);

// CLOCK_MONOTONIC in ms, the clock of the records above.
int64_t supervision_monotonic_ms(void);
}
