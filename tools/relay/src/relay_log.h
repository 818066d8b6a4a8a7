#pragma once
// The relay's log lines on standard error: the UTC time, "webcfg-relay: "
// and the text, written in one piece.
//
// Thread rules: any thread.

namespace relay {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace relay

#include <cstdint>

namespace relay {

// The device's wall clock: milliseconds since 1970-01-01 UTC.
int64_t wall_ms();

}  // namespace relay
