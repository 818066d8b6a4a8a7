#pragma once
// delivery_batch: the events of one publisher read, held until the read has
// been handled and then fanned out in one walk over the channels.
//
// One read of a publisher socket often holds many events. Walking every
// channel for each of them costs each channel a visit per event, and with
// thousands of channels each visit misses the cache; held together, each
// channel is visited once and is written the run of events in one piece.
// Events keep their order; consecutive events for the same audience merge
// into one chunk where the event library can (event-library.h).
//
// Thread rules: one thread (the publisher server's loop thread); no I/O.
#include <cstddef>
#include <vector>

#include "event-library.h"

class delivery_batch {
  public:
    // The audience of a delivery: every subscribed channel, or the channels
    // of one session id.
    struct audience {
        static audience everyone() { return audience{true, 0}; }
        static audience session(int sid) { return audience{false, sid}; }
        bool all;
        int sid;  // when !all
        bool operator==(const audience& o) const { return all == o.all && (all || sid == o.sid); }
    };
    struct delivery {
        event_library::chunk chunk;  // whole events, in order
        audience to;
        size_t events = 1;  // how many
    };

    // A batch this large is delivered at once rather than after its read.
    static constexpr size_t kFlushBytes = event_library::kBatchBytes;

    // Adds one event, made a chunk, after the others.
    void add(event_library::chunk chunk, audience to);
    bool empty() const { return pending_.empty(); }
    bool full() const { return bytes_ >= kFlushBytes; }
    // The deliveries so far, in order; the batch is empty afterwards.
    std::vector<delivery> take();

  private:
    std::vector<delivery> pending_;
    size_t bytes_ = 0;
};
