#include "ws_frames.h"

#include <cstring>
#include <string_view>

#include "client_stream.h"
#include "delimiter_scan.h"
#include "utf8.h"

namespace webconfigd {

size_t ws_text_header(unsigned char (&out)[kWsMaxHeader], size_t payload) {
    out[0] = 0x81;  // FIN, text
    if (payload < 126) {
        out[1] = static_cast<unsigned char>(payload);
        return 2;
    }
    if (payload <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(payload >> 8);
        out[3] = static_cast<unsigned char>(payload);
        return 4;
    }
    out[1] = 127;
    const uint64_t n = payload;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    return 10;
}

std::string ws_text_frame(const char* text, size_t n) {
    unsigned char h[kWsMaxHeader];
    const size_t hn = ws_text_header(h, n);
    std::string f;
    f.reserve(hn + n);
    f.append(reinterpret_cast<const char*>(h), hn);
    f.append(text, n);
    return f;
}

hv::SharedSlice ws_event_frame(const hv::SharedSlice& delimited) {
    struct last_frame {
        hv::SharedSlice source;  // holds its block, so no other slice can look the same
        hv::SharedSlice frame;
        hv::SliceArena arena;
    };
    thread_local last_frame last;
    if (delimited.block && delimited.block == last.source.block &&
        delimited.offset == last.source.offset && delimited.size == last.source.size)
        return last.frame;
    constexpr size_t dn = client_stream::kDelimiterSize;
    if (delimited.size < dn) return {};
    const char* p = delimited.data();
    const size_t n = delimited.size - dn;
    if (std::memcmp(p + n, client_stream::kDelimiter, dn) != 0) return {};
    // A delimiter inside would make two messages of it, and a text frame
    // must be UTF-8: the caller cuts and checks.
    if (delimiter_scan::find(p, n, 0, client_stream::kDelimiter, dn) != delimiter_scan::npos ||
        !valid_utf8(std::string_view(p, n)))
        return {};
    unsigned char h[kWsMaxHeader];
    const size_t hn = ws_text_header(h, n);
    last.frame = last.arena.take(h, hn, p, n);
    last.source = delimited;
    return last.frame;
}

}  // namespace webconfigd
