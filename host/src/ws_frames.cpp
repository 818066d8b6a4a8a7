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

const std::vector<ws_frame_run>& ws_event_frames(const hv::SharedSlice& delimited) {
    struct last_runs {
        hv::SharedSlice source;  // holds its block, so no other slice can look the same
        std::vector<ws_frame_run> runs;
        hv::SliceArena arena;
    };
    thread_local last_runs last;
    static const std::vector<ws_frame_run> none;
    if (delimited.block && delimited.block == last.source.block &&
        delimited.offset == last.source.offset && delimited.size == last.source.size)
        return last.runs;
    constexpr size_t dn = client_stream::kDelimiterSize;
    const char* p = delimited.data();
    const size_t n = delimited.size;
    if (n < dn || std::memcmp(p + n - dn, client_stream::kDelimiter, dn) != 0) return none;
    // Split as a stream client would, at each delimiter from the start; every
    // text must be UTF-8 (a browser closes on one that is not). All are
    // checked before any frame is taken.
    const auto next_end = [&](size_t from) {
        return delimiter_scan::find(p, n, from, client_stream::kDelimiter, dn);
    };
    for (size_t start = 0; start < n;) {
        const size_t at = next_end(start);
        if (at == delimiter_scan::npos || !valid_utf8(std::string_view(p + start, at - start)))
            return none;
        start = at + dn;
    }
    last.source = {};
    last.runs.clear();
    for (size_t start = 0; start < n;) {
        const size_t at = next_end(start);
        unsigned char h[kWsMaxHeader];
        const size_t hn = ws_text_header(h, at - start);
        const hv::SharedSlice frame = last.arena.take(h, hn, p + start, at - start);
        if (!last.runs.empty() && hv::extendSlice(last.runs.back().bytes, frame))
            ++last.runs.back().frames;
        else
            last.runs.push_back(ws_frame_run{frame, 1});
        start = at + dn;
    }
    last.source = delimited;
    return last.runs;
}

}  // namespace webconfigd
