#pragma once
// Nesting depth of JSON text.
//
// The JSON library parses without recursion but serialises and copies
// recursively, so a document nested a few ten thousand levels deep parses
// fine and then overflows the stack when it is written out. Text from
// outside (client requests, publishers' records, the management service's
// answers) is checked with json_depth_within() before it is parsed.
//
// Thread rules: any thread; no state.

#include <cstddef>
#include <string_view>

// Deepest nesting that outside text may have. Device configurations and
// event details stay far below it.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no array or object in `text` is nested deeper than `max_depth`
// levels. Brackets inside strings do not count. Malformed text is left to
// the parser: only the depth is judged here.
inline bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}
