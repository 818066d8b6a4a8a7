// fanout_bench: the reader threads that drain the subscribers.

#include <errno.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fanout.h"

namespace fanout {

subscriber::~subscriber() {
    if (rr) redisReaderFree(rr);
    if (fd >= 0) ::close(fd);
}

reader_pool::reader_pool(std::vector<std::unique_ptr<subscriber>> subs, int threads, size_t size)
    : subs_(std::move(subs)), size_(size) {
    const size_t n = std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), subs_.size()));
    for (size_t i = 0; i < n; ++i) threads_.push_back(std::make_unique<thread_state>());
    for (size_t i = 0; i < subs_.size(); ++i) {
        subscriber& s = *subs_[i];
        s.next_seq = 0;
        if (s.fd >= 0) set_nonblocking(s.fd);
        threads_[i % n]->subs.push_back(&s);
    }
    for (auto& t : threads_) {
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
    if (seq != s.next_seq) {
        fail(s, "expected event " + std::to_string(s.next_seq) + ", got " + std::to_string(seq));
        return;
    }
    ++s.next_seq;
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
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev) != 0) fail(*s, "epoll_ctl failed");
    }
    std::vector<char> buf(256 * 1024);
    epoll_event evs[64];
    uint64_t last_event = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, evs, 64, 10);
        for (int k = 0; k < n; ++k) {
            auto* s = static_cast<subscriber*>(evs[k].data.ptr);
            if (s->failed) continue;
            const uint64_t before = s->next_seq;
            for (int round = 0; round < 4; ++round) {
                const ssize_t r = ::read(s->fd, buf.data(), buf.size());
                if (r > 0) {
                    take(*s, buf.data(), static_cast<size_t>(r), now_ns(), ts);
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
            if (s->failed) continue;
            m = std::min(m, s->next_seq);
            if (s->next_seq < total) done = false;
        }
        ts.min_seq.store(m, std::memory_order_release);
        if (done && total != UINT64_MAX) {
            ts.done_at.store(last_event ? last_event : now_ns());
            break;
        }
    }
    ::close(ep);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    ts.cpu = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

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

std::vector<std::unique_ptr<subscriber>> reader_pool::release() {
    stop_.store(true);
    for (auto& t : threads_)
        if (t->th.joinable()) t->th.join();
    return std::move(subs_);
}

}  // namespace fanout
