// A channel's output queue (see OutputQueue.h).

#include "hv/OutputQueue.h"

#include <algorithm>
#include <cassert>

namespace hv {
namespace detail {

namespace {

int gather(const std::vector<OutPiece>& pieces, size_t index, size_t off, iovec* iov, int max) {
    int cnt = 0;
    for (size_t i = index; i < pieces.size() && cnt < max; ++i) {
        const size_t skip = i == index ? off : 0;
        const size_t n = pieces[i].size() - skip;
        if (n == 0) continue;
        iov[cnt].iov_base = const_cast<char*>(pieces[i].data() + skip);
        iov[cnt].iov_len = n;
        ++cnt;
    }
    return cnt;
}

}  // namespace

void OutputQueue::startInFlight(const char* bytes, size_t size, size_t offset,
                                const SharedSlice* slice) {
    assert(unsent_ == 0 && waiting_.empty() && offset <= size);
    in_flight_.clear();
    next_ = 0;
    next_off_ = 0;
    const size_t rest = size - offset;
    if (rest == 0) return;
    if (slice) {
        SharedSlice tail = *slice;
        tail.offset += offset;
        tail.size = rest;
        in_flight_.push_back(OutPiece{QueuedSlice(tail), std::string()});
    } else {
        in_flight_.emplace_back();
        in_flight_.back().owned.assign(bytes + offset, rest);
        owned_ += rest;
    }
    unsent_ = rest;
    changed();
}

bool OutputQueue::takeWaiting() {
    assert(inFlightSent());
    in_flight_.clear();
    next_ = 0;
    next_off_ = 0;
    if (waiting_.empty()) return false;
    in_flight_.swap(waiting_);
    waiting_slices_ = 0;
    changed();
    return true;
}

int OutputQueue::gatherInFlight(iovec* iov, int max) const {
    return gather(in_flight_, next_, next_off_, iov, max);
}

int OutputQueue::gatherWaiting(iovec* iov, int max) const {
    return gather(waiting_, 0, 0, iov, max);
}

int OutputQueue::gatherAll(iovec* iov, int max) const {
    const int cnt = gatherInFlight(iov, max);
    return cnt + gatherWaiting(iov + cnt, max - cnt);
}

void OutputQueue::consumeInFlight(size_t n) {
    assert(n <= unsent_);
    unsent_ -= n;
    size_t freed = 0;
    // Also steps over empty pieces when n is 0.
    for (;;) {
        if (next_ == in_flight_.size()) {
            assert(n == 0);
            break;
        }
        OutPiece& piece = in_flight_[next_];
        const size_t left = piece.size() - next_off_;
        if (n < left) {
            next_off_ += n;
            break;
        }
        n -= left;
        if (!piece.slice) freed += piece.owned.size();
        piece = OutPiece();
        ++next_;
        next_off_ = 0;
    }
    if (!withdrawn_) owned_ -= freed;
    changed();
}

void OutputQueue::consumeWaiting(size_t n) {
    assert(n <= unsent_);
    unsent_ -= n;
    size_t freed = 0;
    size_t whole = 0;
    while (whole < waiting_.size() && n >= waiting_[whole].size()) {
        n -= waiting_[whole].size();
        if (waiting_[whole].slice)
            --waiting_slices_;
        else
            freed += waiting_[whole].owned.size();
        ++whole;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n > 0) {
        assert(!waiting_.empty());
        OutPiece& first = waiting_.front();
        if (first.slice) {
            first.slice.dropFront(n);
        } else {
            first.owned.erase(0, n);
            freed += n;
        }
    }
    if (!withdrawn_) owned_ -= freed;
    changed();
}

void OutputQueue::withdraw() {
    for (const auto& p : waiting_) unsent_ -= p.size();
    waiting_.clear();
    waiting_slices_ = 0;
    for (size_t i = next_; i < in_flight_.size(); ++i) in_flight_[i].slice.release();
    owned_ = 0;
    withdrawn_ = true;
    changed();
}

void OutputQueue::clear() {
    waiting_.clear();
    waiting_slices_ = 0;
    in_flight_.clear();
    next_ = 0;
    next_off_ = 0;
    unsent_ = 0;
    owned_ = 0;
    changed();
}

void OutputQueue::check() const {
    size_t unsent = 0, owned = 0, slices = 0;
    for (const auto& p : waiting_) {
        unsent += p.size();
        if (p.slice)
            ++slices;
        else
            owned += p.owned.size();
    }
    for (size_t i = next_; i < in_flight_.size(); ++i) {
        unsent += in_flight_[i].size() - (i == next_ ? next_off_ : 0);
        if (!in_flight_[i].slice) owned += in_flight_[i].owned.size();
    }
    assert(next_ <= in_flight_.size());
    assert(unsent == unsent_);
    assert(slices == waiting_slices_ && slices <= kMaxSlicePieces);
    assert(owned_ == (withdrawn_ ? 0 : owned));
    (void)unsent;
    (void)owned;
    (void)slices;
}

}  // namespace detail
}  // namespace hv
