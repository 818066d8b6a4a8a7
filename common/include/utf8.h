#pragma once
// Strict UTF-8: the shortest form of each code point, no UTF-16 surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. What a browser accepts in a
// WebSocket text frame, and what JSON text must be.
//
// Thread rules: any thread (pure functions).

#include <cstddef>
#include <string_view>

// The length (1 to 4) of the well-formed sequence that starts at
// text[at], or 0 when the bytes there are not one (a continuation byte
// first, C0/C1 or F5..FF as a lead, an overlong form, a surrogate, a code
// point above U+10FFFF, or a sequence cut short). `at` < text.size().
inline size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

inline bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}
