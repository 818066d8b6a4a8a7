// Slices of per-thread blocks.

#include "hv/SharedSlice.h"

#include <cstring>

namespace hv {

SharedBlock::SharedBlock(size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

SharedSlice SliceArena::take(const void* a, size_t a_size, const void* b, size_t b_size) {
    const size_t n = a_size + b_size;
    if (n == 0) return {};
    if (!block_ || block_->capacity() - used_ < n) {
        // The old block lives on as long as slices of it do.
        block_ = std::make_shared<SharedBlock>(n > kSharedBlockBytes ? n : kSharedBlockBytes);
        used_ = 0;
    }
    char* at = block_->bytes_.get() + used_;
    if (a_size) std::memcpy(at, a, a_size);
    if (b_size) std::memcpy(at + a_size, b, b_size);
    SharedSlice s{block_, used_, n};
    used_ += n;
    return s;
}

SharedSlice share(const void* a, size_t a_size, const void* b, size_t b_size) {
    thread_local SliceArena arena;
    return arena.take(a, a_size, b, b_size);
}

}  // namespace hv
