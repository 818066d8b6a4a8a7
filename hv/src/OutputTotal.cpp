// The process-wide output total and its ceiling.

#include "hv/OutputTotal.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "thread_annotations.h"

namespace hv {

namespace {

std::atomic<int64_t> g_total{0};
std::atomic<size_t> g_ceiling{0};
std::atomic<bool> g_running{false};
std::atomic<bool> g_past{false};
std::atomic<int64_t> g_last_run_ns{0};
cp::mutex g_handler_mutex;
std::function<void(size_t)> g_handler GUARDED_BY(g_handler_mutex);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void over_ceiling(size_t ceiling) {
    if (g_running.exchange(true)) return;
    const int64_t now = now_ns();
    if (now - g_last_run_ns.load(std::memory_order_relaxed) >= 1000000) {
        std::function<void(size_t)> h;
        {
            cp::lock_guard lock(g_handler_mutex);
            h = g_handler;
        }
        if (h) h(ceiling);
        g_last_run_ns.store(now_ns(), std::memory_order_relaxed);
    }
    g_running.store(false);
}

}  // namespace

int64_t pendingOutputTotal() {
    return g_total.load(std::memory_order_relaxed);
}

void addPendingOutput(int64_t delta) {
    const int64_t total = g_total.fetch_add(delta, std::memory_order_relaxed) + delta;
    const size_t ceiling = g_ceiling.load(std::memory_order_relaxed);
    const bool past = ceiling != 0 && total > static_cast<int64_t>(ceiling);
    if (g_past.load(std::memory_order_relaxed) != past)
        g_past.store(past, std::memory_order_relaxed);
}

QueuedSlice::QueuedSlice(const SharedSlice& s) : slice_(s) {
    if (!slice_.block) return;
    held_ = true;
    if (slice_.block->queued_.fetch_add(1, std::memory_order_relaxed) == 0)
        addPendingOutput(static_cast<int64_t>(slice_.block->capacity()));
}

void QueuedSlice::unhold() {
    held_ = false;
    if (slice_.block->queued_.fetch_sub(1, std::memory_order_relaxed) == 1)
        addPendingOutput(-static_cast<int64_t>(slice_.block->capacity()));
}

void checkPendingOutputCeiling() {
    if (!g_past.load(std::memory_order_relaxed)) return;
    const size_t ceiling = g_ceiling.load(std::memory_order_relaxed);
    if (ceiling != 0) over_ceiling(ceiling);
}

void setPendingOutputCeiling(size_t bytes, std::function<void(size_t)> over) {
    {
        cp::lock_guard lock(g_handler_mutex);
        g_handler = std::move(over);
    }
    g_ceiling.store(bytes, std::memory_order_relaxed);
}

}  // namespace hv
