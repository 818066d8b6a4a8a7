#pragma once
// The process-wide counters of hv::metrics(), as the channels count them.
//
// Thread rules: any thread; each thread counts into a slot of its own, so
// counting costs a writer no shared cache line (see stats.h).

namespace hv {
namespace detail {

// One write() call of `size` bytes handed to a channel.
void count_write(int size);
// One system call that handed channel output to the kernel.
void count_send();
// One channel closed because its pending output passed the output limit.
void count_closed_over_limit();

}  // namespace detail
}  // namespace hv
