#pragma once
// hv::detail::OutputQueue: what a socket channel holds for its peer, and
// the counts kept of it. Channel.cpp and write_batch.cpp change a channel's
// output only through it. Pure logic: no system calls, no locks.
//
// The queue has two parts. Waiting pieces are what writers appended since
// the loop last took them. In-flight pieces are what the loop took and is
// sending. Writers append to the waiting part only. The loop takes the
// waiting part as a whole, once the in-flight part has all been sent. A
// writer thread that sends for the loop sends from the waiting part, while
// nothing is in flight.
//
// Counts (checked against the pieces after every change in debug builds):
//   size()         bytes not yet sent: waiting, and in flight less what
//                  has gone
//   owned()        bytes copied into the queue: the owned waiting pieces,
//                  and the owned in-flight pieces not wholly sent (a piece
//                  is held whole until it has all gone); 0 from withdraw()
//                  on. The process total (OutputTotal.h) gets this figure.
//   waiting slice pieces, at most kMaxSlicePieces (further slices are
//                  copied)
//
// Thread rules: every member is guarded by the owner's lock (the channel's
// out_mutex_), with one exception. The one thread that takes, consumes and
// clears the in-flight part (the channel's loop) may call gatherInFlight()
// without the lock and send those bytes: appends touch only the waiting
// part, and withdraw() leaves the in-flight bytes where they are.

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "hv/OutputTotal.h"
#include "hv/SharedSlice.h"

namespace hv {
namespace detail {

// One piece of a channel's output: bytes of its own, or a slice.
struct OutPiece {
    QueuedSlice slice;  // in use when it holds a block
    std::string owned;
    const char* data() const { return slice ? slice.data() : owned.data(); }
    size_t size() const { return slice ? slice.size() : owned.size(); }
};

class OutputQueue {
  public:
    // Slice pieces waiting at most; a further slice is copied.
    static constexpr size_t kMaxSlicePieces = 64;
    // Bytes copied into the queue are kept in pieces of at most this size
    // (one larger append is a piece of its own). A queue that fills up to
    // its limit so makes no allocation that the allocator would map by
    // itself; freeing one of those (at a close over limit) would have it keep far more
    // freed memory from then on (glibc raises its mmap threshold to that
    // size and its trim threshold to twice it).
    static constexpr size_t kMaxOwnedPieceBytes = 64 * 1024;

    OutputQueue() = default;
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    size_t size() const { return unsent_; }
    bool empty() const { return unsent_ == 0; }
    size_t owned() const { return owned_; }
    bool hasWaiting() const { return !waiting_.empty(); }
    // True when every in-flight byte has gone (or nothing is in flight).
    bool inFlightSent() const { return next_ == in_flight_.size(); }

    // Appends bytes (copied) or a slice (by reference; a slice that follows
    // the last waiting one in its block extends that piece) to the waiting
    // part.
    void append(const char* bytes, size_t size);
    void append(const SharedSlice& slice);

    // Starts the in-flight part with the rest of a send that the caller
    // made at once with nothing queued: the bytes from `offset` on of
    // `bytes`, or of `slice` when it is not null. The queue must be empty.
    void startInFlight(const char* bytes, size_t size, size_t offset, const SharedSlice* slice);

    // The loop: makes the waiting part the in-flight one. The in-flight
    // part must have been sent. False when nothing was waiting.
    bool takeWaiting();

    // Fills iov with what is left of the in-flight part, or of the waiting
    // part; returns the entries used (at most max).
    int gatherInFlight(iovec* iov, int max) const;
    int gatherWaiting(iovec* iov, int max) const;
    // Both, in-flight first: what a last send on closing passes on.
    int gatherAll(iovec* iov, int max) const;

    // n bytes of the in-flight part, or of the waiting part, have gone.
    // Wholly sent pieces let go of their storage at once.
    void consumeInFlight(size_t n);
    void consumeWaiting(size_t n);

    // A close over limit: the waiting part goes now, the in-flight slices leave the
    // process total (their bytes stay readable for a send under way), and
    // owned() is 0 from now on.
    void withdraw();
    // Drops everything (the loop, closing).
    void clear();

  private:
    // Reports owned_ to the process total and checks the counts.
    void changed();
    void check() const;

    // What writers change, then (a cache line apart, so that no line holds
    // both) the in-flight part, which the loop reads without the lock.
    std::vector<OutPiece> waiting_;
    size_t waiting_slices_ = 0;
    size_t unsent_ = 0;
    size_t owned_ = 0;
    bool withdrawn_ = false;
    PendingOutputShare share_;
    [[maybe_unused]] char apart_[64] = {};
    std::vector<OutPiece> in_flight_;
    size_t next_ = 0;      // first in-flight piece not wholly sent
    size_t next_off_ = 0;  // bytes of that piece already sent
};

inline void OutputQueue::append(const char* bytes, size_t size) {
    if (waiting_.empty() || waiting_.back().slice ||
        (!waiting_.back().owned.empty() &&
         waiting_.back().owned.size() + size > kMaxOwnedPieceBytes))
        waiting_.emplace_back();
    waiting_.back().owned.append(bytes, size);
    owned_ += size;
    unsent_ += size;
    changed();
}

inline void OutputQueue::append(const SharedSlice& slice) {
    if (!waiting_.empty() && waiting_.back().slice.extend(slice)) {
        unsent_ += slice.size;
        changed();
        return;
    }
    if (waiting_slices_ >= kMaxSlicePieces) {
        append(slice.data(), slice.size);
        return;
    }
    waiting_.push_back(OutPiece{QueuedSlice(slice), std::string()});
    ++waiting_slices_;
    unsent_ += slice.size;
    changed();
}

inline void OutputQueue::changed() {
    share_.update(owned_);
#ifndef NDEBUG
    check();
#endif
}

}  // namespace detail
}  // namespace hv
