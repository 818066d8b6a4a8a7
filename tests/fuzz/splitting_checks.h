#pragma once
// Checks shared by the fuzz targets of the publisher splitters: the input is
// fed whole and again in reads of pseudo-random sizes (the first 8 bytes are
// the seed), and
//   - every byte is accounted for: the pieces, their terminators (mgr-api)
//     and what is still held make up the input, in order;
//   - the whole pieces before the first undelimited one are the same
//     whatever the reads (only an undelimited piece depends on them);
//   - no piece is longer than the limit, and `check_whole` holds for each
//     whole piece.
//
// Thread rules: single-threaded, as the targets are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "publisher-splitting.h"

namespace fuzzsplitting {

struct piece {
    publisher_splitting::piece_kind kind;
    std::string bytes;
};

struct fed {
    std::vector<piece> pieces;
    size_t pending = 0;
    bool too_long = false;
};

template <class Splitter>
fed feed_in_reads(const std::string& input, uint64_t seed) {
    Splitter f;
    fed out;
    for (size_t at = 0; at < input.size() && !out.too_long;) {
        size_t n = input.size() - at;
        if (seed != 0) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            n = std::min<size_t>(n, 1 + seed % 300);
        }
        // Each read in a block of its own, so that reading past it is seen.
        const auto block =
            fuzzsupport::exact_copy(reinterpret_cast<const uint8_t*>(input.data()) + at, n);
        const auto r = f.feed(reinterpret_cast<const char*>(block.get()), n,
                              [&](publisher_splitting::piece_kind k, std::string_view s) {
                                  out.pieces.push_back({k, std::string(s)});
                              });
        out.too_long = r.too_long;
        at += n;
    }
    out.pending = f.pending();
    return out;
}

// `terminated`: a whole piece is followed in the input by one byte that it
// does not hold.
template <class Splitter, class CheckWhole>
void check_splitter(const uint8_t* data, size_t size, bool terminated, CheckWhole&& check_whole) {
    if (size < 8) return;
    uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = seed << 8 | data[i];
    seed |= 1;
    const std::string input(reinterpret_cast<const char*>(data) + 8, size - 8);
    const fed whole = feed_in_reads<Splitter>(input, 0);
    const fed cut = feed_in_reads<Splitter>(input, seed);
    for (const fed* f : {&whole, &cut}) {
        size_t at = 0;
        for (const auto& p : f->pieces) {
            FUZZ_CHECK(p.bytes.size() <= publisher_splitting::kMaxPublisherMessage,
                       "a piece of %zu bytes", p.bytes.size());
            FUZZ_CHECK(input.compare(at, p.bytes.size(), p.bytes) == 0,
                       "a piece at %zu is not the input's bytes", at);
            at += p.bytes.size();
            if (p.kind == publisher_splitting::piece_kind::whole) {
                check_whole(p.bytes);
                if (terminated) ++at;
            }
        }
        if (!f->too_long)
            FUZZ_CHECK(at + f->pending == input.size(), "%zu bytes handed over and %zu held of %zu",
                       at, f->pending, input.size());
    }
    for (size_t i = 0; i < whole.pieces.size() && i < cut.pieces.size(); ++i) {
        if (whole.pieces[i].kind != publisher_splitting::piece_kind::whole ||
            cut.pieces[i].kind != publisher_splitting::piece_kind::whole)
            break;
        FUZZ_CHECK(whole.pieces[i].bytes == cut.pieces[i].bytes,
                   "piece %zu differs with other reads", i);
    }
}

}  // namespace fuzzsplitting
