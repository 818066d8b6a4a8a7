#include "event_queue.h"

#include <algorithm>
#include <cassert>

namespace relay {

event_queue::event_queue(size_t max_events, size_t max_bytes)
    : max_events_(max_events), max_bytes_(max_bytes) {
    assert(max_events_ > 0);
}

size_t event_queue::push(std::string topic, std::string payload, int64_t time_ms, bool is_json) {
    queued_event e;
    e.seq = next_seq_++;
    e.topic = std::move(topic);
    e.payload = std::move(payload);
    e.time_ms = time_ms;
    e.is_json = is_json;
    bytes_ += weight(e);
    store_.push_back(std::move(e));
    ++events_;
    size_t dropped = 0;
    while ((size() > max_events_ || bytes_ > max_bytes_) && sent_ < events_) {
        // The oldest unsent event follows the sent ones.
        const auto at = store_.begin() + static_cast<std::ptrdiff_t>(sent_);
        bytes_ -= weight(*at);
        store_.erase(at);
        --events_;
        ++dropped;
    }
    dropped_ += dropped;
    return dropped;
}

const queued_event* event_queue::take_next() {
    if (sent_ == events_) return nullptr;
    queued_event& e = store_[sent_++];
    e.sent = true;
    return &e;
}

const queued_event* event_queue::find_sent(uint64_t seq) const {
    const auto end = store_.begin() + static_cast<std::ptrdiff_t>(sent_);
    const auto it = std::lower_bound(store_.begin(), end, seq,
                                     [](const queued_event& e, uint64_t s) { return e.seq < s; });
    return it == end || it->seq != seq ? nullptr : &*it;
}

bool event_queue::acknowledge(uint64_t seq) {
    const auto end = store_.begin() + static_cast<std::ptrdiff_t>(sent_);
    const auto it = std::lower_bound(store_.begin(), end, seq,
                                     [](const queued_event& e, uint64_t s) { return e.seq < s; });
    if (it == end || it->seq != seq || it->acknowledged) return false;
    it->acknowledged = true;
    bytes_ -= weight(*it);
    ++acknowledged_in_store_;
    pop_acknowledged_front();
    return true;
}

void event_queue::pop_acknowledged_front() {
    while (!store_.empty() && store_.front().acknowledged) {
        store_.pop_front();
        --events_;
        --sent_;
        --acknowledged_in_store_;
    }
}

void event_queue::requeue_unsent() {
    const auto end = store_.begin() + static_cast<std::ptrdiff_t>(sent_);
    const auto kept =
        std::remove_if(store_.begin(), end, [](const queued_event& e) { return e.acknowledged; });
    store_.erase(kept, end);
    events_ = store_.size();
    sent_ = 0;
    acknowledged_in_store_ = 0;
    for (auto& e : store_) e.sent = false;
}

}  // namespace relay
