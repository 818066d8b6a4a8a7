#pragma once
// The output that all channels of the process hold for their peers, and a
// ceiling on it.
//
// The total is what the process really holds for its peers:
//   - the bytes each queue holds of its own (copied into it), which it
//     reports with a PendingOutputShare: in steps of kOutputTotalStep
//     bytes, and exactly whenever it holds none, so the total is off by
//     less than a step per queue that holds some, and such a write touches
//     no shared cache line;
//   - every shared block (SharedSlice.h) that at least one queue holds a
//     QueuedSlice of, counted once at its whole size however many queues
//     hold it: the first hold adds it, the last one gone takes it away. A
//     slice that extends the piece queued before it takes no new hold; a
//     new hold touches the block's own count, next to its reference count.
// A queue's own view of what it holds (Channel::writeBufsize(), the output
// limit of each client) still counts the shared bytes it has queued.
//
// A client closed over its limit (Channel::closeOverLimit) leaves the total at once,
// although its loop may free what it held a little later: the ceiling's
// handler reads the total again after each close over limit and stops when it is below
// the ceiling.
//
// When the total is past the ceiling, the ceiling's handler runs on a
// writing thread at the end of its Channel::write(), outside every
// channel's lock, one run at a time and at most once per millisecond; it is
// expected to close clients until what the open ones hold is below the
// ceiling.
//
// Thread rules: any thread; setPendingOutputCeiling() before the first
// client connects. A PendingOutputShare and a QueuedSlice are guarded by
// the lock of the queue that holds them, except QueuedSlice's bytes (see
// there).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "hv/SharedSlice.h"

namespace hv {

inline constexpr int64_t kOutputTotalStep = 64 * 1024;

// Bytes held for peers by every channel together (see above).
int64_t pendingOutputTotal();
// + when queued, - when sent or dropped. May be called with locks held.
void addPendingOutput(int64_t delta);

// One queue's part of the total: update() with what the queue holds now,
// under the queue's own lock.
class PendingOutputShare {
  public:
    PendingOutputShare() = default;
    PendingOutputShare(const PendingOutputShare&) = delete;
    PendingOutputShare& operator=(const PendingOutputShare&) = delete;
    ~PendingOutputShare() { update(0); }
    void update(size_t held) {
        const int64_t d = static_cast<int64_t>(held) - reported_;
        if (d == 0 || (held != 0 && d < kOutputTotalStep && d > -kOutputTotalStep)) return;
        addPendingOutput(d);
        reported_ = static_cast<int64_t>(held);
    }

  private:
    int64_t reported_ = 0;
};
// A slice on a queue for a peer: its block is in the total (once, see
// above) while this or another QueuedSlice of it holds it. Move-only.
// release() takes it out of the total and keeps the bytes readable: a
// queue closed over its limit calls it under its lock while its sender may still be reading them
// (the bytes and their place never change; only the hold flag does).
class QueuedSlice {
  public:
    QueuedSlice() = default;
    explicit QueuedSlice(const SharedSlice& s);
    QueuedSlice(QueuedSlice&& o) noexcept
        : slice_(std::move(o.slice_)), held_(std::exchange(o.held_, false)) {}
    QueuedSlice& operator=(QueuedSlice&& o) noexcept {
        if (this != &o) {
            release();
            slice_ = std::move(o.slice_);
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    QueuedSlice(const QueuedSlice&) = delete;
    QueuedSlice& operator=(const QueuedSlice&) = delete;
    ~QueuedSlice() { release(); }

    void release() {
        if (held_) unhold();
    }
    // False for an empty slice (no block).
    explicit operator bool() const { return slice_.block != nullptr; }
    const SharedBlock* block() const { return slice_.block.get(); }
    const char* data() const { return slice_.data(); }
    size_t size() const { return slice_.size; }
    // True (and `next` appended) when `next` follows this slice in its block.
    bool extend(const SharedSlice& next) { return extendSlice(slice_, next); }
    // Drops the first n bytes (n < size()).
    void dropFront(size_t n) {
        slice_.offset += n;
        slice_.size -= n;
    }

  private:
    void unhold();
    SharedSlice slice_;
    bool held_ = false;
};

// Runs the ceiling's handler when the total is past the ceiling; with no
// lock held that the handler may take (Channel::write() calls it).
void checkPendingOutputCeiling();
// 0: no ceiling (the default).
void setPendingOutputCeiling(size_t bytes, std::function<void(size_t ceiling)> over);

}  // namespace hv
