// Process-wide counters of the event library layer (see hv/stats.h),
// kept per thread and summed on demand.

#include "hv/metrics.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "metrics_count.h"
#include "thread_annotations.h"

namespace hv {

namespace {

struct ThreadCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> sends{0};
};

struct CounterRegistry {
    cp::mutex mutex;
    std::vector<ThreadCounters*> live GUARDED_BY(mutex);
    uint64_t retired_bytes GUARDED_BY(mutex) = 0;
    uint64_t retired_writes GUARDED_BY(mutex) = 0;
    uint64_t retired_sends GUARDED_BY(mutex) = 0;
    std::atomic<uint64_t> closed_over_limit{0};
};

CounterRegistry& counter_registry() {
    // Never destroyed: threads may end after static destruction began.
    static CounterRegistry* r = new CounterRegistry;
    return *r;
}

struct ThreadSlot {
    ThreadCounters c;
    ThreadSlot() {
        CounterRegistry& r = counter_registry();
        cp::lock_guard lock(r.mutex);
        r.live.push_back(&c);
    }
    ~ThreadSlot() {
        CounterRegistry& r = counter_registry();
        cp::lock_guard lock(r.mutex);
        r.retired_bytes += c.bytes.load(std::memory_order_relaxed);
        r.retired_writes += c.writes.load(std::memory_order_relaxed);
        r.retired_sends += c.sends.load(std::memory_order_relaxed);
        for (auto it = r.live.begin(); it != r.live.end(); ++it) {
            if (*it == &c) {
                r.live.erase(it);
                break;
            }
        }
    }
};

thread_local ThreadSlot t_slot;

}  // namespace

namespace detail {

void count_write(int size) {
    // Only this thread writes its slot: a plain load/store pair suffices.
    ThreadCounters& c = t_slot.c;
    c.bytes.store(
        c.bytes.load(std::memory_order_relaxed) + static_cast<uint64_t>(size > 0 ? size : 0),
        std::memory_order_relaxed);
    c.writes.store(c.writes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void count_send() {
    ThreadCounters& c = t_slot.c;
    c.sends.store(c.sends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void count_closed_over_limit() {
    counter_registry().closed_over_limit.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

Metrics metrics() {
    CounterRegistry& r = counter_registry();
    Metrics s;
    cp::lock_guard lock(r.mutex);
    s.bytes_written = r.retired_bytes;
    s.writes = r.retired_writes;
    s.sends = r.retired_sends;
    for (const ThreadCounters* c : r.live) {
        s.bytes_written += c->bytes.load(std::memory_order_relaxed);
        s.writes += c->writes.load(std::memory_order_relaxed);
        s.sends += c->sends.load(std::memory_order_relaxed);
    }
    s.closed_over_limit = r.closed_over_limit.load(std::memory_order_relaxed);
    return s;
}

}  // namespace hv
