#pragma once
// The output that all channels of the process hold for their peers, and a
// ceiling on it.
//
// Every channel counts the bytes that write() accepted and the kernel has
// not taken yet; a ChannelTransport that queues output of its own counts it
// with a PendingOutputShare. Each queue reports its changes in steps of
// kOutputTotalStep bytes, and exactly whenever it runs empty, so the total
// is off by less than a step per queue that holds something, and a write
// touches no shared cache line.
//
// When the total is past the ceiling, the ceiling's handler runs on a
// writing thread at the end of its Channel::write(), outside every
// channel's lock, one run at a time and at most once per millisecond; it is
// expected to close clients until what the open ones hold is below the
// ceiling.
//
// Thread rules: any thread; setPendingOutputCeiling() before the first
// client connects.

#include <cstddef>
#include <cstdint>
#include <functional>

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
// Runs the ceiling's handler when the total is past the ceiling; with no
// lock held that the handler may take (Channel::write() calls it).
void checkPendingOutputCeiling();
// 0: no ceiling (the default).
void setPendingOutputCeiling(size_t bytes, std::function<void(size_t ceiling)> over);

}  // namespace hv
