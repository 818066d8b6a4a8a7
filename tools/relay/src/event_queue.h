#pragma once
// The relay's store of events on their way to the broker: bounded, oldest
// dropped first, and holding every event until the broker acknowledged it.
//
// Events leave in the order they came. An event handed to the broker
// ("sent") stays until acknowledge() names it; when the connection is lost
// requeue_unsent() makes every sent but unacknowledged event unsent again,
// so it goes out once more on the next connection (at least once).
//
// The bound counts every event not yet acknowledged, in number and in bytes
// (topic and payload). Past it, the oldest unsent events are dropped and
// counted; events already sent are never dropped (the broker may hold
// them), so the bound can be passed by at most the number in flight.
//
// Thread rules: not synchronised; the relay holds it in a shared_queue
// (broker_link.h), guarded by that one's mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace relay {

struct queued_event {
    uint64_t seq = 0;  // 1, 2, 3, ... in the order pushed, dropped ones included
    std::string topic;
    std::string payload;
    int64_t time_ms = 0;   // when the relay read it (the device's clock)
    bool is_json = false;  // the payload is one JSON document
    bool sent = false;
    bool acknowledged = false;
};

class event_queue {
  public:
    event_queue(size_t max_events, size_t max_bytes);

    // Adds an event; returns how many events were dropped to keep the
    // bound (possibly this one, when it alone is larger than the bound).
    size_t push(std::string topic, std::string payload, int64_t time_ms = 0, bool is_json = false);

    // The oldest unsent event, now marked sent, or null when there is none.
    // The pointer is valid until the next call that changes the queue.
    const queued_event* take_next();

    // The event `seq` when the queue holds it as sent, else null.
    const queued_event* find_sent(uint64_t seq) const;

    // The broker acknowledged the event `seq`. False when the queue does
    // not hold it as sent (dropped, or sent on an earlier connection).
    bool acknowledge(uint64_t seq);

    // The connection was lost: sent but unacknowledged events go out again.
    void requeue_unsent();

    size_t size() const { return events_ - acknowledged_in_store_; }
    size_t bytes() const { return bytes_; }
    size_t in_flight() const { return sent_ - acknowledged_in_store_; }
    size_t unsent() const { return events_ - sent_; }
    uint64_t dropped() const { return dropped_; }

  private:
    static size_t weight(const queued_event& e) { return e.topic.size() + e.payload.size(); }
    void pop_acknowledged_front();

    size_t max_events_;
    size_t max_bytes_;
    std::deque<queued_event> store_;  // seq ascending; the first sent_ were sent
    size_t events_ = 0;               // store_.size()
    size_t sent_ = 0;
    size_t acknowledged_in_store_ = 0;  // acknowledged, behind an unacknowledged one
    size_t bytes_ = 0;                  // of the events not acknowledged
    uint64_t next_seq_ = 1;
    uint64_t dropped_ = 0;
};

}  // namespace relay
