#pragma once
// Process supervision: readiness events, liveness and the watchdog.
//
// Thread rules: any thread; the records passed in belong to the caller and
// are touched only during the call.

#include <cstdint>

extern "C" {

// The supervisor's watchdog record. Its content belongs to these routines;
// the caller keeps it in static storage and passes its address.
typedef struct sv_timeout {
    int64_t a;
    int64_t b;
} sv_timeout_t;
static_assert(sizeof(sv_timeout_t) == 16, "the supervision records are 16 bytes");

// Announces a named event (for instance "/webconfigd_ready") to the system.
int global_event_fire(const char* event_name);

// Tells the supervisor that this process lives.
int send_signal_live(int a, int b);

// Arms the watchdog for this process, filling `timeout`.
int set_timeout(sv_timeout_t* timeout);

// Keeps the watchdog alive: moves `timeout` on by `shift`.
int send_and_shift_timeout(sv_timeout_t* timeout, sv_timeout_t* shift, int count);
}
