#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "fanout.h"

namespace fanout {

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- payload -------------------------------------------------------------

namespace {
constexpr char kTimeKey[] = ",\"t\":";
constexpr size_t kTimeKeyLen = sizeof kTimeKey - 1;
constexpr char kPadKey[] = ",\"pad\":\"";
constexpr size_t kPadKeyLen = sizeof kPadKey - 1;
constexpr char kTail[] = "\"}";
constexpr size_t kTailLen = 2;

// Writes v in decimal without a terminator and returns the digit count. The digits come out lowest
// first and are then reversed; the do loop makes 0 give one digit. The largest 64-bit value has 20
// digits, so tmp is big enough.
size_t put_u64(char* out, uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Reads decimal digits at p[i..n); false when there are none or too many.
bool get_u64(const char* p, size_t n, size_t& i, uint64_t& v) {
    const size_t start = i;
    v = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') {
        // Nineteen digits stay below 10^19, which fits in 64 bits, so v cannot overflow; a
        // twentieth digit is refused.
        if (i - start >= 19) return false;
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
        ++i;
    }
    return i > start;
}
}  // namespace

// Adds exactly size bytes behind what out already holds, so repeated calls build a batch. A size
// below the minimum is refused and leaves out untouched.
bool append_payload(std::string& out, uint64_t seq, uint64_t t_ns, size_t size) {
    if (size < kMinPayloadSize) return false;
    const size_t at = out.size();
    out.resize(at + size);
    char* p = &out[at];
    size_t i = 0;
    std::memcpy(p, kPayloadPrefix, kPayloadPrefixLen);
    i += kPayloadPrefixLen;
    i += put_u64(p + i, seq);
    std::memcpy(p + i, kTimeKey, kTimeKeyLen);
    i += kTimeKeyLen;
    i += put_u64(p + i, t_ns);
    std::memcpy(p + i, kPadKey, kPadKeyLen);
    i += kPadKeyLen;
    // The padding takes up what the numbers leave: with i at 60 and a size of 100 it is 38 bytes.
    // The subtraction relies on kMinPayloadSize covering the fixed parts and both numbers.
    const size_t pad = size - i - kTailLen;
    std::memset(p + i, 'x', pad);
    i += pad;
    std::memcpy(p + i, kTail, kTailLen);
    return true;
}

// A text without the prefix is foreign, which the reader merely counts; one with the prefix but a
// wrong form is bad and ends its subscriber. seq and t_ns are meaningful only on ok, since they
// are filled in as parsing proceeds.
check_result check_payload(const char* p, size_t n, size_t size, uint64_t& seq, uint64_t& t_ns,
                           std::string& why) {
    if (n < kPayloadPrefixLen || std::memcmp(p, kPayloadPrefix, kPayloadPrefixLen) != 0)
        return check_result::foreign;
    if (n != size) {
        why = "event of " + std::to_string(n) + " bytes, expected " + std::to_string(size);
        return check_result::bad;
    }
    size_t i = kPayloadPrefixLen;
    // get_u64 never moves i past n, so n - i cannot wrap.
    if (!get_u64(p, n, i, seq) || n - i < kTimeKeyLen ||
        std::memcmp(p + i, kTimeKey, kTimeKeyLen) != 0) {
        why = "event without a readable seq";
        return check_result::bad;
    }
    i += kTimeKeyLen;
    // Asking for room for the tail as well keeps n - kTailLen at or above i in the checks below.
    if (!get_u64(p, n, i, t_ns) || n - i < kPadKeyLen + kTailLen ||
        std::memcmp(p + i, kPadKey, kPadKeyLen) != 0) {
        why = "event without a readable time stamp";
        return check_result::bad;
    }
    i += kPadKeyLen;
    // Both ends of the padding and the closing bytes: a text cut short or
    // run together with another cannot pass with the length right.
    if (std::memcmp(p + n - kTailLen, kTail, kTailLen) != 0 ||
        (n - kTailLen > i && (p[i] != 'x' || p[n - kTailLen - 1] != 'x'))) {
        why = "event with a damaged tail";
        return check_result::bad;
    }
    return check_result::ok;
}

// ---- histogram -------------------------------------------------------------

namespace {
constexpr size_t kSub = 32;  // buckets per power of two
// Values are nanoseconds here: from 2^40, about 18 minutes, they all share the last bucket.
constexpr size_t kMaxExp = 40;
}  // namespace

// 32 exact buckets, 35 powers of two with 32 each, and one for overflow: 1153 in all. Every
// histogram has this size, which merge relies on.
histogram::histogram() : b_(kSub + (kMaxExp - 5) * kSub + 1, 0) {}

// Values below 32 have a bucket each; above that, the five bits after the leading one pick the
// bucket. For 100, e is 6 and sub is 50 & 31 = 18, giving index 32 + 32 + 18 = 82, which also
// holds 101. A bucket is thus at most 1/32 of its value wide. The early return also keeps 0 away
// from __builtin_clzll, which is undefined for it.
size_t histogram::index(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(v));  // e >= 5
    if (e >= kMaxExp) return kSub + (kMaxExp - 5) * kSub;
    const size_t sub = static_cast<size_t>((v >> (e - 5)) & (kSub - 1));
    return kSub + (e - 5) * kSub + sub;
}

// The inverse of index, giving the smallest value of a bucket: 82 yields e = 6 and sub = 18, so 64
// + (18 << 1) = 100.
uint64_t histogram::lower(size_t i) {
    if (i < kSub) return i;
    const size_t e = (i - kSub) / kSub + 5;
    const size_t sub = (i - kSub) % kSub;
    return (uint64_t{1} << e) + (static_cast<uint64_t>(sub) << (e - 5));
}

void histogram::add(uint64_t v) {
    ++b_[index(v)];
    ++count_;
    if (v > max_) max_ = v;
}

void histogram::merge(const histogram& o) {
    for (size_t i = 0; i < b_.size(); ++i) b_[i] += o.b_[i];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
}

// Finds the bucket holding the sample of rank ceil(q * count) and returns its midpoint, capped at
// the true maximum. With 10 samples, 0.50 asks for the 5th and 0.99 for the 10th. An empty
// histogram gives 0.
double histogram::quantile(double q) const {
    if (count_ == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < b_.size(); ++i) {
        seen += b_[i];
        // The non-empty test matters for rank 0, which would otherwise stop at the first bucket
        // even if nothing fell there.
        if (seen >= rank && b_[i] != 0) {
            const double lo = static_cast<double>(lower(i));
            const double hi = i + 1 < b_.size() ? static_cast<double>(lower(i + 1)) : lo;
            return std::min((lo + hi) / 2, static_cast<double>(max_));
        }
    }
    return static_cast<double>(max_);
}

// ---- readers ---------------------------------------------------------------

subscriber::~subscriber() {
    if (rr) redisReaderFree(rr);
    if (fd >= 0) ::close(fd);
}

reader_pool::reader_pool(std::vector<std::unique_ptr<subscriber>> subs, int threads, size_t size)
    : subs_(std::move(subs)), size_(size) {
    // At least one thread, even without subscribers, and otherwise no more threads than
    // subscribers.
    const size_t n = std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), subs_.size()));
    for (size_t i = 0; i < n; ++i) threads_.push_back(std::make_unique<thread_state>());
    for (size_t i = 0; i < subs_.size(); ++i) {
        subscriber& s = *subs_[i];
        s.next_seq = 0;
        // run may read again after a read that filled its buffer; on a blocking descriptor that
        // could hang the thread and all its other subscribers.
        if (s.fd >= 0) set_nonblocking(s.fd);
        threads_[i % n]->subs.push_back(&s);
    }
    for (auto& t : threads_) {
        // A thread with no live subscriber reports UINT64_MAX, so it never lowers the minimum that
        // paces the publisher. The value is set before start, so min_received is usable from the
        // beginning.
        uint64_t m = UINT64_MAX;
        for (auto* s : t->subs)
            if (!s->failed) m = 0;
        t->min_seq.store(m);
    }
}

reader_pool::~reader_pool() {
    stop_.store(true);
    for (auto& t : threads_)
        if (t->th.joinable()) t->th.join();
}

void reader_pool::start() {
    for (auto& t : threads_) {
        thread_state* ts = t.get();
        ts->th = std::thread([this, ts] { run(*ts); });
    }
}

uint64_t reader_pool::min_received() const {
    uint64_t m = UINT64_MAX;
    for (const auto& t : threads_) m = std::min(m, t->min_seq.load(std::memory_order_acquire));
    return m;
}

void reader_pool::fail(subscriber& s, const std::string& why) {
    // The first reason stands; later errors are usually consequences of it.
    if (s.failed) return;
    s.failed = true;
    s.why = why;
}

void reader_pool::text(subscriber& s, const char* p, size_t n, uint64_t now, thread_state& ts) {
    uint64_t seq = 0, t = 0;
    std::string why;
    switch (check_payload(p, n, size_, seq, t, why)) {
        case check_result::foreign:
            ++s.foreign;
            return;
        case check_result::bad:
            fail(s, why + " after " + std::to_string(s.next_seq) + " events");
            return;
        case check_result::ok:
            break;
    }
    // next_seq is both the count received and the number expected, so a lost, repeated or
    // reordered event fails the subscriber at once.
    if (seq != s.next_seq) {
        fail(s, "expected event " + std::to_string(s.next_seq) + ", got " + std::to_string(seq));
        return;
    }
    ++s.next_seq;
    // Both times come from now_ns. The reader's is taken once per read, so all texts of one read
    // share it; the test keeps the unsigned difference from wrapping.
    ts.lat.add(now > t ? now - t : 0);
}

void reader_pool::take(subscriber& s, const char* data, size_t n, uint64_t now, thread_state& ts) {
    if (s.kind == framing::redis) {
        if (redisReaderFeed(s.rr, data, n) != REDIS_OK) {
            fail(s, std::string("hiredis: ") + s.rr->errstr);
            return;
        }
        for (;;) {
            void* reply = nullptr;
            if (redisReaderGetReply(s.rr, &reply) != REDIS_OK) {
                fail(s, std::string("hiredis: ") + s.rr->errstr);
                return;
            }
            if (!reply) return;
            auto* r = static_cast<redisReply*>(reply);
            if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                r->element[0]->type == REDIS_REPLY_STRING &&
                std::strcmp(r->element[0]->str, "message") == 0 &&
                r->element[2]->type == REDIS_REPLY_STRING) {
                text(s, r->element[2]->str, r->element[2]->len, now, ts);
            } else {
                ++s.foreign;
            }
            freeReplyObject(r);
            if (s.failed) return;
        }
    }
    if (s.kind == framing::websocket) {
        std::string why;
        auto on_text = [&](const char* p, size_t len) {
            text(s, p, len, now, ts);
            return !s.failed;
        };
        if (!ws_feed(s, data, n, on_text, why) && !s.failed)
            fail(s, why + " after " + std::to_string(s.next_seq) + " events");
        return;
    }
    // Delimited texts: cut at 05 07 07 05.
    read_view view(s, data, n);
    const char* p = view.data();
    const size_t len = view.size();
    size_t pos = 0;
    while (pos < len) {
        const void* hit = std::memchr(p + pos, 0x05, len - pos);
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
        if (at + kDelimiterLen > len) break;
        if (std::memcmp(p + at, kDelimiter, kDelimiterLen) != 0) {
            fail(s, "byte 0x05 inside a text after " + std::to_string(s.next_seq) + " events");
            return;
        }
        text(s, p + pos, at - pos, now, ts);
        if (s.failed) return;
        pos = at + kDelimiterLen;
    }
    view.keep(pos);
    if (s.pending.size() > (8u << 20)) fail(s, "no delimiter in 8 MiB");
}

read_view::read_view(subscriber& s, const char* data, size_t n)
    : s_(s), in_(data), p_(data), len_(n) {
    if (!s.pending.empty()) {
        s.pending.append(data, n);
        p_ = s.pending.data();
        len_ = s.pending.size();
    }
}

void read_view::keep(size_t pos) {
    if (p_ == in_) {
        s_.pending.assign(in_ + pos, len_ - pos);
    } else {
        s_.pending.erase(0, pos);
    }
}

void reader_pool::run(thread_state& ts) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto* s : ts.subs) {
        if (s->failed) continue;
        epoll_event ev{};
        // Level-triggered: data left behind after the four reads below is reported again by the
        // next epoll_wait, so one busy subscriber cannot hold up the others.
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev) != 0) fail(*s, "epoll_ctl failed");
    }
    std::vector<char> buf(256 * 1024);
    epoll_event evs[64];
    uint64_t last_event = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        // The 10 ms limit lets the loop notice stop_ and a newly announced total while no data
        // arrives.
        const int n = epoll_wait(ep, evs, 64, 10);
        for (int k = 0; k < n; ++k) {
            auto* s = static_cast<subscriber*>(evs[k].data.ptr);
            if (s->failed) continue;
            const uint64_t before = s->next_seq;
            for (int round = 0; round < 4; ++round) {
                const ssize_t r = ::read(s->fd, buf.data(), buf.size());
                if (r > 0) {
                    take(*s, buf.data(), static_cast<size_t>(r), now_ns(), ts);
                    // A read that did not fill the buffer has most likely emptied the socket,
                    // which saves a further call.
                    if (s->failed || static_cast<size_t>(r) < buf.size()) break;
                } else if (r == 0) {
                    fail(*s,
                         "closed by the server after " + std::to_string(s->next_seq) + " events");
                    break;
                } else {
                    if (errno != EAGAIN && errno != EINTR)
                        fail(*s, std::string("read: ") + std::strerror(errno));
                    break;
                }
            }
            if (s->failed) epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
            if (s->next_seq != before) last_event = now_ns();
        }
        const uint64_t total = total_.load(std::memory_order_acquire);
        uint64_t m = UINT64_MAX;
        bool done = true;
        for (auto* s : ts.subs) {
            // Failed subscribers are left out, so one that broke off no longer holds the
            // publisher's window shut.
            if (s->failed) continue;
            m = std::min(m, s->next_seq);
            if (s->next_seq < total) done = false;
        }
        ts.min_seq.store(m, std::memory_order_release);
        // UINT64_MAX stands for a total not yet announced. Without this test, a thread whose
        // subscribers had all failed would finish while publishing still goes on.
        if (done && total != UINT64_MAX) {
            // A non-zero done_at tells finish that this thread is through. It takes the moment of
            // the last progress, so idle time before the total was announced does not lengthen the
            // run.
            ts.done_at.store(last_event ? last_event : now_ns());
            break;
        }
    }
    ::close(ep);
    timespec cpu{};
    // This clock counts the calling thread only, so it has to be read here, before the thread
    // ends.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    ts.cpu = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

// Announces the total, waits for the readers to reach it, then stops and joins them, and returns
// when the last event arrived. Call it once: a second call would merge the same histograms into
// latency_ again.
uint64_t reader_pool::finish(uint64_t total, int timeout_ms) {
    total_.store(total, std::memory_order_release);
    wait_for(
        [&] {
            for (auto& t : threads_)
                if (t->done_at.load() == 0) return false;
            return true;
        },
        timeout_ms);
    stop_.store(true);
    uint64_t last = 0;
    for (auto& t : threads_) {
        // lat and cpu are plain fields of the running thread; the join is what makes reading them
        // here sound.
        if (t->th.joinable()) t->th.join();
        last = std::max(last, t->done_at.load());
        latency_.merge(t->lat);
        cpu_max_ = std::max(cpu_max_, t->cpu);
    }
    for (auto& s : subs_)
        if (!s->failed && s->next_seq < total)
            fail(*s, "received " + std::to_string(s->next_seq) + " of " + std::to_string(total) +
                         " events within " + std::to_string(timeout_ms) + " ms");
    return last ? last : now_ns();
}

uint64_t reader_pool::delivered() const {
    uint64_t d = 0;
    for (const auto& s : subs_) d += s->next_seq;
    return d;
}

size_t reader_pool::failed() const {
    size_t f = 0;
    for (const auto& s : subs_) f += s->failed ? 1 : 0;
    return f;
}

std::string reader_pool::first_failure() const {
    for (const auto& s : subs_)
        if (s->failed) return s->why;
    return {};
}

// The reader threads hold plain pointers to the subscribers, so they are joined before ownership
// passes to the caller. The pool has no subscribers afterwards, and its counts over them become 0.
std::vector<std::unique_ptr<subscriber>> reader_pool::release() {
    stop_.store(true);
    for (auto& t : threads_)
        if (t->th.joinable()) t->th.join();
    return std::move(subs_);
}

// ---- publisher -------------------------------------------------------------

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
        // The window bounds the events sent but not yet received by the slowest live subscriber:
        // with a window of 1000, 5000 sent and 4200 received, 200 more may go. With no live
        // subscriber the whole window is free on each pass.
        uint64_t limit = received == UINT64_MAX       ? p.window
                         : seq - received >= p.window ? 0
                                                      : p.window - (seq - received);
        if (p.rate > 0) {
            // The events that should be out by now; the 1 releases the first immediately. At 1000
            // per second, 2.5 ms after the start, 3 are due, and the fourth waits for the 3 ms
            // mark.
            const uint64_t due =
                static_cast<uint64_t>(static_cast<double>(t - start) * p.rate / 1e9) + 1;
            if (due <= seq) {
                const uint64_t next =
                    start + static_cast<uint64_t>(static_cast<double>(seq) * 1e9 / p.rate);
                timespec ts{static_cast<time_t>(next / 1000000000ull),
                            static_cast<long>(next % 1000000000ull)};
                // Sleeping until an absolute time on the clock now_ns uses keeps small delays from
                // adding up.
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
            // Going back to the top checks the end time again, so a window that stays full cannot
            // prolong publishing.
            continue;
        }
        idle = 0;
        batch.clear();
        uint64_t k = 0;
        // The size is tested before each event, so a batch may exceed batch_bytes by the last one,
        // and at least one event always goes in.
        while (k < limit && batch.size() < batch_bytes) {
            // Each event is stamped as it is encoded, so its latency includes the wait for the
            // rest of the batch.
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
    // Copies only the descriptor numbers: the subscribers keep ownership and must stay open until
    // the watch has finished.
    explicit stall_watch(const std::vector<std::unique_ptr<subscriber>>& subs);
    ~stall_watch();
    // Starts watching; cut times count from now.
    void start();
    // Stops watching and puts the figures into `r`.
    void finish(run_result& r);

  private:
    std::vector<int> fds_;
    std::vector<double> cut_s_;  // -1: not cut
    uint64_t t0_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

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
    watch.finish(r);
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
}

stall_watch::~stall_watch() {
    stop_ = true;
    if (th_.joinable()) th_.join();
}

void stall_watch::start() {
    t0_ = now_ns();
    if (fds_.empty()) return;
    th_ = std::thread([this] {
        std::vector<pollfd> pfds;
        // These clients never read, so unread data would hide an end of stream from read;
        // POLLRDHUP reports the peer's close regardless. POLLHUP and POLLERR come without being
        // asked for.
        for (int fd : fds_) pfds.push_back(pollfd{fd, POLLRDHUP, 0});
        size_t open = pfds.size();
        while (!stop_ && open > 0) {
            if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
            const double at = static_cast<double>(now_ns() - t0_) / 1e9;
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    continue;
                cut_s_[i] = at;
                pfds[i].fd = -1;  // poll ignores it from now on
                --open;
            }
        }
    });
}

void stall_watch::finish(run_result& r) {
    stop_ = true;
    // The thread writes cut_s_ without a lock, so it must have ended before the values are read.
    if (th_.joinable()) th_.join();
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
    // Counts every subscriber's copy: 1000 events to 50 subscribers make 50000, and over 2 s that
    // is 25000 events per second.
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

// ---- processes ---------------------------------------------------------------

proc_figures read_proc(pid_t pid) {
    proc_figures f;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            std::istringstream in(line.substr(close + 2));
            std::vector<std::string> fields;
            std::string w;
            while (in >> w) fields.push_back(w);
            // Fields from "state" (3rd) on: utime is the 14th, stime the 15th.
            if (fields.size() > 12) {
                const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
                f.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            }
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) f.rss_peak_mb = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmRSS:", 0) == 0) f.rss_mb = std::stod(line.substr(6)) / 1024.0;
    }
    return f;
}

double idle_kb_per_client(const proc_figures& before, const proc_figures& after, int clients) {
    if (before.rss_mb < 0 || after.rss_mb < 0 || clients <= 0) return -1;
    return (after.rss_mb - before.rss_mb) * 1024.0 / clients;
}

pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& log,
            const std::string& stdin_text) {
    std::vector<std::string> copy;
    copy.push_back(bin);
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into copy, which must not change from here on.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the new program, which would otherwise never see
    // the end of its input. The copies made by dup2 lose the flag and stay open.
    if (!stdin_text.empty() && pipe2(in, O_CLOEXEC) != 0) return -1;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in[0] >= 0) dup2(in[0], 0);
        execv(bin.c_str(), argv.data());
        // Reached only when execv fails; the parent then sees exit code 127. _exit leaves the
        // parent's buffered output, copied by fork, unflushed.
        _exit(127);
    }
    if (out >= 0) ::close(out);
    if (in[0] >= 0) {
        ::close(in[0]);
        if (pid > 0) write_all(in[1], stdin_text.data(), stdin_text.size());
        ::close(in[1]);
    }
    return pid;
}

int wait_process(pid_t pid, int timeout_ms) {
    // Stays -1 if the time runs out. Death by a signal gives 128 plus its number, so SIGKILL shows
    // as 137.
    int rc = -1;
    wait_for(
        [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid) return false;
            rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout_ms);
    return rc;
}

int stop_process(pid_t pid, int timeout_ms) {
    // kill would take 0 as the caller's process group and -1 as every process it may signal.
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int rc = wait_process(pid, timeout_ms);
    if (rc < 0) {
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the killed child so that no zombie remains; the result is still -1, which tells
        // the caller that SIGTERM was not enough.
        waitpid(pid, &status, 0);
    }
    return rc;
}

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a timeout of
        // 0.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string last_lines(const std::string& path, int lines) {
    std::ifstream in(path);
    std::deque<std::string> keep;
    std::string line;
    while (std::getline(in, line)) {
        keep.push_back(line);
        // Only the wanted number of lines is held in memory, however long the file; one that
        // cannot be opened gives an empty text.
        if (static_cast<int>(keep.size()) > lines) keep.pop_front();
    }
    std::string out;
    for (auto& l : keep) out += "    " + l + "\n";
    return out;
}

int connect_unix(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "connect " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all n bytes, continuing after partial writes. On a non-blocking descriptor it waits for
// room, one second at a time and without an overall limit. When it returns false, part of the data
// may already be out.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, 1000);
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace fanout
