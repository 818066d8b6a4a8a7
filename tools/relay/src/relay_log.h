#pragma once
// The relay's log lines on standard error: the UTC time, "webcfg-relay: "
// and the text, written in one piece.
//
// Thread rules: any thread.

namespace relay {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace relay
