#include "login_throttle.h"

#include <algorithm>

namespace webconfigd {

login_throttle::login_throttle(options opts) : opts_(opts) {}

std::chrono::milliseconds login_throttle::delay_after(int failures) const {
    if (failures < opts_.free_failures) return std::chrono::milliseconds(0);
    const int doublings = std::min(failures - opts_.free_failures, 30);
    const auto d = opts_.first_delay * (int64_t{1} << doublings);
    return std::min<std::chrono::milliseconds>(d, opts_.max_delay);
}

size_t login_throttle::keys() const {
    cp::lock_guard lock(mutex_);
    return keys_.size();
}

login_throttle::state& login_throttle::touch(const std::string& key, clock::time_point now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        if (keys_.size() >= opts_.max_keys && !lru_.empty()) {
            // The least recently used key that no attempt holds goes.
            for (auto victim = std::prev(lru_.end());; --victim) {
                auto v = keys_.find(*victim);
                if (v->second.checking == 0) {
                    keys_.erase(v);
                    lru_.erase(victim);
                    break;
                }
                if (victim == lru_.begin()) break;
            }
        }
        lru_.push_front(key);
        it = keys_.emplace(key, state{}).first;
        it->second.lru = lru_.begin();
    } else {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
    }
    it->second.last_seen = now;
    return it->second;
}

void login_throttle::forget_stale(clock::time_point now) {
    while (!lru_.empty()) {
        auto it = keys_.find(lru_.back());
        if (it->second.checking > 0 || now - it->second.last_seen < opts_.forget_after) break;
        keys_.erase(it);
        lru_.pop_back();
    }
}

login_throttle::decision login_throttle::admit(const std::string& peer, const std::string& user,
                                               clock::time_point now) {
    cp::lock_guard lock(mutex_);
    forget_stale(now);
    std::vector<std::string> names;
    if (!peer.empty()) names.push_back("peer " + peer);
    if (!user.empty()) names.push_back("user " + user);
    decision d;
    bool busy = false;
    std::chrono::milliseconds refusal_wait{0};
    for (const auto& n : names) {
        state& s = touch(n, now);
        if (s.failures + s.checking < opts_.free_failures) continue;
        d.throttled = true;
        const auto delay = delay_after(s.failures);
        refusal_wait = std::max({refusal_wait, delay, opts_.first_delay});
        if (s.checking > 0) {
            busy = true;
            continue;
        }
        const auto due = s.last_failure + delay;
        if (due > now)
            d.wait = std::max(d.wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
    }
    if (busy) {
        d.what = decision::refuse;
        d.wait = refusal_wait;
        return d;
    }
    for (const auto& n : names) ++keys_[n].checking;
    d.ticket = next_ticket_++;
    tickets_.emplace(d.ticket, std::move(names));
    return d;
}

std::chrono::milliseconds login_throttle::pace(clock::time_point now, bool repeated) {
    const double rate = std::max(opts_.checks_per_second, 1);
    const double burst = std::max(opts_.burst, 1);
    cp::lock_guard lock(mutex_);
    bucket& b = buckets_[repeated ? 1 : 0];
    if (b.tokens < 0) {
        b.tokens = burst;
    } else if (now > b.filled) {
        b.tokens = std::min(
            burst, b.tokens + std::chrono::duration<double>(now - b.filled).count() * rate);
    }
    b.filled = std::max(b.filled, now);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return std::chrono::milliseconds(0);
    }
    const double seconds = (1 - b.tokens) / rate;
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.999)));
}

void login_throttle::unpace(bool repeated) {
    cp::lock_guard lock(mutex_);
    bucket& b = buckets_[repeated ? 1 : 0];
    b.tokens = std::min<double>(std::max(opts_.burst, 1), b.tokens + 1);
}

std::chrono::milliseconds login_throttle::report(uint64_t ticket, outcome result,
                                                 clock::time_point now) {
    cp::lock_guard lock(mutex_);
    std::chrono::milliseconds next{0};
    const auto t = tickets_.find(ticket);
    if (t == tickets_.end()) return next;
    for (const auto& n : t->second) {
        const auto it = keys_.find(n);
        if (it == keys_.end()) continue;
        state& s = it->second;
        if (s.checking > 0) --s.checking;
        if (result == outcome::success) {
            lru_.erase(s.lru);
            keys_.erase(it);
        } else if (result == outcome::failure) {
            ++s.failures;
            s.last_failure = now;
            next = std::max(next, delay_after(s.failures));
        }
    }
    tickets_.erase(t);
    return next;
}

}  // namespace webconfigd
