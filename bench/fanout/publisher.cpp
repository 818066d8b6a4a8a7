// fanout_bench: the flow-controlled publisher, the watch on stalled
// subscribers and one measured run.

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fanout.h"

namespace fanout {

int64_t publish(const run_params& p, const reader_pool& readers, size_t batch_bytes,
                const encode_fn& encode, const send_fn& send, uint64_t& started_ns) {
    const uint64_t start = now_ns();
    started_ns = start;
    const uint64_t end = start + static_cast<uint64_t>(p.seconds * 1e9);
    uint64_t seq = 0;
    std::string batch;
    batch.reserve(batch_bytes + p.size * 2 + 256);
    unsigned idle = 0;
    for (;;) {
        const uint64_t t = now_ns();
        if (t >= end) break;
        const uint64_t received = readers.min_received();
        uint64_t limit = received == UINT64_MAX       ? p.window
                         : seq - received >= p.window ? 0
                                                      : p.window - (seq - received);
        if (p.rate > 0) {
            const uint64_t due =
                static_cast<uint64_t>(static_cast<double>(t - start) * p.rate / 1e9) + 1;
            if (due <= seq) {
                const uint64_t next =
                    start + static_cast<uint64_t>(static_cast<double>(seq) * 1e9 / p.rate);
                timespec ts{static_cast<time_t>(next / 1000000000ull),
                            static_cast<long>(next % 1000000000ull)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                continue;
            }
            limit = std::min(limit, due - seq);
        }
        if (limit == 0) {
            // The window is full: spin a little, then nap.
            if (++idle < 200) {
                sched_yield();
            } else {
                timespec nap{0, 20000};
                nanosleep(&nap, nullptr);
            }
            continue;
        }
        idle = 0;
        batch.clear();
        uint64_t k = 0;
        while (k < limit && batch.size() < batch_bytes) {
            encode(batch, seq + k, now_ns());
            ++k;
        }
        if (!send(batch, static_cast<size_t>(k))) return -1;
        seq += k;
    }
    return static_cast<int64_t>(seq);
}

// Watches subscribers that never read for the server closing them.
class stall_watch {
  public:
    explicit stall_watch(const std::vector<std::unique_ptr<subscriber>>& subs);
    ~stall_watch();
    // Starts watching; cut times count from now.
    void start();
    // Puts the figures of the cuts seen so far into `r`; watching goes on.
    void figures(run_result& r);
    // Waits until every subscriber has been cut or `timeout_ms` has passed;
    // true when all were cut.
    bool wait_all_cut(int timeout_ms);
    // Stops watching.
    void stop();

  private:
    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable all_cut_;
    std::vector<double> cut_s_;  // -1: not cut; guarded by mutex_
    size_t open_ = 0;            // guarded by mutex_
    uint64_t t0_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Once the cuts are over: webconfigd's VmRSS read every 50 ms until it has
// stopped falling (two readings in a row no lower than the one before) or
// `max_ms` has passed; the last reading, -1 when unknown.
double settled_rss_mb(pid_t server, int max_ms) {
    const uint64_t end = now_ns() + static_cast<uint64_t>(max_ms) * 1000000ull;
    double last = read_proc(server).rss_mb;
    int flat = 0;
    while (last >= 0 && flat < 2 && now_ns() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double v = read_proc(server).rss_mb;
        if (v < 0) return last;
        flat = v >= last ? flat + 1 : 0;
        last = v;
    }
    return last;
}

// Fills the figures of one run from the readers after finish().
void fill_result(run_result& r, const reader_pool& pool, uint64_t published, uint64_t started,
                 uint64_t last);

bool measure_run(run_result& r, const run_params& p, reader_pool& pool, const encode_fn& encode,
                 const send_fn& send, pid_t server,
                 const std::vector<std::unique_ptr<subscriber>>* stalled,
                 const std::function<void(uint64_t)>& settle) {
    const proc_figures before = server >= 0 ? read_proc(server) : proc_figures{};
    static const std::vector<std::unique_ptr<subscriber>> none;
    stall_watch watch(stalled ? *stalled : none);
    watch.start();
    uint64_t started = 0;
    const int64_t published = publish(p, pool, 64 * 1024, encode, send, started);
    const uint64_t total = published < 0 ? 0 : static_cast<uint64_t>(published);
    const uint64_t last = pool.finish(total, 10000);
    const proc_figures after = server >= 0 ? read_proc(server) : proc_figures{};
    if (settle) settle(total);
    fill_result(r, pool, total, started, last);
    if (server >= 0 && stalled && !stalled->empty()) {
        // What stays once the stalled subscribers have been dealt with.
        watch.wait_all_cut(3000);
        r.server_rss_settled_mb = settled_rss_mb(server, 3000);
    }
    // The cuts of the run and of the wait for them.
    watch.figures(r);
    watch.stop();
    if (server >= 0) {
        if (before.cpu_s >= 0 && after.cpu_s >= 0) {
            r.server_cpu_s = after.cpu_s - before.cpu_s;
            if (r.delivered)
                r.cpu_s_per_m = r.server_cpu_s / (static_cast<double>(r.delivered) / 1e6);
        }
        r.server_rss_peak_mb = after.rss_peak_mb;
        r.server_rss_before_mb = before.rss_mb;
        r.server_rss_after_mb = after.rss_mb;
    }
    return published >= 0;
}

stall_watch::stall_watch(const std::vector<std::unique_ptr<subscriber>>& subs) {
    for (const auto& s : subs) fds_.push_back(s->fd);
    cut_s_.assign(fds_.size(), -1);
    open_ = fds_.size();
}

stall_watch::~stall_watch() {
    stop();
}

void stall_watch::stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
}

void stall_watch::start() {
    t0_ = now_ns();
    if (fds_.empty()) return;
    th_ = std::thread([this] {
        std::vector<pollfd> pfds;
        for (int fd : fds_) pfds.push_back(pollfd{fd, POLLRDHUP, 0});
        size_t open = pfds.size();
        while (!stop_ && open > 0) {
            if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
            const double at = static_cast<double>(now_ns() - t0_) / 1e9;
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    continue;
                cut_s_[i] = at;
                pfds[i].fd = -1;  // poll ignores it from now on
                --open;
            }
            open_ = open;
            if (open == 0) all_cut_.notify_all();
        }
    });
}

bool stall_watch::wait_all_cut(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return all_cut_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return open_ == 0; });
}

void stall_watch::figures(run_result& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    r.stalled = static_cast<int>(fds_.size());
    for (double c : cut_s_)
        if (c >= 0) {
            ++r.stalled_cut;
            r.stalled_last_cut_s = std::max(r.stalled_last_cut_s, c);
        }
}

void fill_result(run_result& r, const reader_pool& pool, uint64_t published, uint64_t started,
                 uint64_t last) {
    r.ran = true;
    r.published = published;
    r.delivered = pool.delivered();
    r.seconds = last > started ? static_cast<double>(last - started) / 1e9 : 0;
    r.events_per_s = r.seconds > 0 ? static_cast<double>(r.delivered) / r.seconds : 0;
    r.p50_us = pool.latency().quantile(0.50) / 1e3;
    r.p99_us = pool.latency().quantile(0.99) / 1e3;
    r.max_us = static_cast<double>(pool.latency().max()) / 1e3;
    r.reader_cpu_max_s = pool.reader_cpu_max();
    r.failed_clients = pool.failed();
    r.failure = pool.first_failure();
}

}  // namespace fanout
