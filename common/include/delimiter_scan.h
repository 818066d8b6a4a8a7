#pragma once
// Finding a delimiter in a byte stream that arrives in pieces. The one
// scanner behind the event layer's delimiter splitting, the host's request
// framer and the host's WebSocket output.
//
// A caller that keeps unfinished bytes searches again from resume_at() of
// what it searched before, so no byte is scanned twice however the stream
// is cut.
//
// Thread rules: any thread; no state.

#include <cstddef>
#include <cstring>

namespace delimiter_scan {

inline constexpr size_t npos = static_cast<size_t>(-1);

// Offset of the first whole `delim` (dlen >= 1 bytes) that starts at or
// after `from` and ends within p[0..n), or npos.
inline size_t find(const char* p, size_t n, size_t from, const char* delim, size_t dlen) {
    if (n < dlen) return npos;
    const char first = delim[0];
    size_t i = from;
    while (i + dlen <= n) {
        const void* hit = std::memchr(p + i, first, n - dlen + 1 - i);
        if (!hit) return npos;
        i = static_cast<size_t>(static_cast<const char*>(hit) - p);
        if (dlen == 1 || std::memcmp(p + i + 1, delim + 1, dlen - 1) == 0) return i;
        ++i;
    }
    return npos;
}

// After find() over p[0..n) gave npos: the first offset at which a
// delimiter may still begin once more bytes arrive.
inline size_t resume_at(size_t n, size_t dlen) {
    return n >= dlen ? n - dlen + 1 : 0;
}

}  // namespace delimiter_scan
