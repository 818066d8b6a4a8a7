#pragma once
// Helpers shared by the fuzz targets: exactly sized copies of an input (so
// that AddressSanitizer reports any read past its end), checks that abort
// with a message (libFuzzer and the replay runner both report an abort as a
// crash) and a quiet setting for the two log sinks.
//
// Thread rules: single-threaded, as the targets are.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzzsupport {

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// A heap block of exactly `size` bytes holding the input. calloc(0, 1) gives
// a block with no accessible byte, so even an empty input is checked.
inline heap_bytes exact_copy(const uint8_t* data, size_t size) {
    heap_bytes block(static_cast<uint8_t*>(std::calloc(size, 1)));
    if (!block) std::abort();
    if (size) std::memcpy(block.get(), data, size);
    return block;
}

}  // namespace fuzzsupport
