#pragma once
// Rate limit for the log line of a failure that may repeat very fast (an
// accept that fails while descriptors run out, a keep-alive that cannot be
// written): at most one line per period, and each line tells how many
// occurrences were left out since the one before.
//
//   log_throttle throttle(std::chrono::seconds(1));
//   uint64_t left_out = 0;
//   if (throttle.occurred(std::chrono::steady_clock::now(), left_out))
//       log("accept failed: %s (%llu more since the last line)", ..., left_out);
//
// Pure logic: the caller passes the time. Thread rules: one thread at a time
// (the owner serialises the calls).

#include <chrono>
#include <cstdint>

class log_throttle {
  public:
    using clock = std::chrono::steady_clock;

    explicit log_throttle(clock::duration period) : period_(period) {}

    // One occurrence at `now`. True when its line is to be written; then
    // `left_out` is the number of occurrences since the last written line
    // that were not written. False: this one is counted and left out.
    bool occurred(clock::time_point now, uint64_t& left_out) {
        if (written_ && now - last_ < period_) {
            ++left_out_;
            return false;
        }
        left_out = left_out_;
        left_out_ = 0;
        last_ = now;
        written_ = true;
        return true;
    }

    // The run of failures is over (the operation worked again): the number
    // of occurrences left out since the last line, and the next occurrence
    // is written at once.
    uint64_t ended() {
        const uint64_t n = left_out_;
        left_out_ = 0;
        written_ = false;
        return n;
    }

    // True while a run of failures has been logged and not ended.
    bool in_run() const { return written_; }

  private:
    clock::duration period_;
    clock::time_point last_{};
    bool written_ = false;
    uint64_t left_out_ = 0;
};
