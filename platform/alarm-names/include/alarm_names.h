#pragma once
// The device's alarm names.
//
// Thread rules: any thread.

#include <cstdint>

extern "C" {

// The alarm's name for the code at `code`, a NUL-terminated text owned by
// the library (never freed, never null). Unknown codes get a name too.
const char* alarm_code_stringize(const uint32_t* code);

// Reverse lookup for tools: the code of a known name. Returns 0 and fills
// `code` when found, -1 otherwise.
int alarm_code_from_name(const char* name, uint32_t* code);
}
