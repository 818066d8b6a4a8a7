#pragma once
// hv::SharedSlice: bytes written once and queued by reference on any number
// of channels, for one writer that sends the same bytes to many peers.
//
// share() copies bytes into the calling thread's current block and returns
// a slice of it. Slices that one thread shares one after another are
// adjacent in their block, so a channel that is written them in that order
// queues them as one piece: a burst of events fanned out to many channels
// costs each channel neither a copy nor an allocation per event.
//
// Thread rules:
//   share()                       any thread (each thread has its own blocks)
//   a SharedSlice and its bytes   any thread; the bytes never change once
//                                 share() has returned
//   a block's count of queue holds any thread (atomic; QueuedSlice of
//                                 OutputTotal.h keeps it)
//
// Memory. A block is freed when the last slice of it is gone. Blocks are
// 64 KiB; bytes that do not fit in one get a block of their own.

#include <atomic>
#include <cstddef>
#include <memory>

namespace hv {

// Storage of slices; only a SliceArena writes it, and only where no slice
// points yet.
class SharedBlock {
  public:
    explicit SharedBlock(size_t capacity);
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    const char* data() const { return bytes_.get(); }
    size_t capacity() const { return capacity_; }

  private:
    friend class SliceArena;
    friend class QueuedSlice;
    std::unique_ptr<char[]> bytes_;
    size_t capacity_;
    // Slices of this block on queues for peers (QueuedSlice): the block is
    // in the process's output total while this is not 0. A block made by
    // make_shared sits next to its reference count, in the cache line that
    // queueing a slice of it touches anyway.
    mutable std::atomic<size_t> queued_{0};
};

struct SharedSlice {
    std::shared_ptr<const SharedBlock> block;  // null: an empty slice
    size_t offset = 0;
    size_t size = 0;

    const char* data() const { return block ? block->data() + offset : nullptr; }
    bool empty() const { return size == 0; }
};

// The block size of share().
constexpr size_t kSharedBlockBytes = 64 * 1024;

// A run of blocks of one writer: slices taken from one arena one after
// another are adjacent in their block (see share()). A writer that keeps
// bytes of its own kind apart from share()'s (say, one encoding of the same
// events) takes them from an arena of its own, so that they stay adjacent.
// One thread at a time.
class SliceArena {
  public:
    // A slice holding `a` followed by `b` (either may be empty).
    SharedSlice take(const void* a, size_t a_size, const void* b = nullptr, size_t b_size = 0);

  private:
    std::shared_ptr<SharedBlock> block_;
    size_t used_ = 0;
};

// A slice holding `a` followed by `b` (either may be empty), from the
// calling thread's own arena.
SharedSlice share(const void* a, size_t a_size, const void* b = nullptr, size_t b_size = 0);

// Makes `run` cover `next` as well when `next` follows it in the same block
// (slices shared one after another do); false otherwise, `run` unchanged.
inline bool extendSlice(SharedSlice& run, const SharedSlice& next) {
    if (!run.block || run.block != next.block || run.offset + run.size != next.offset) return false;
    run.size += next.size;
    return true;
}

}  // namespace hv
