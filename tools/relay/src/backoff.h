#pragma once
// Waits between reconnection attempts: doubling from the first delay up to
// the last, each spread by +-20 % so that many relays that lost the same
// broker or daemon do not all come back in the same instant.
//
// Thread rules: not synchronised; one owner.

#include <chrono>
#include <cstdint>
#include <random>

namespace relay {

class backoff {
  public:
    using ms = std::chrono::milliseconds;
    explicit backoff(uint64_t seed, ms first = ms(500), ms last = ms(30000));

    // The wait before the next attempt; always within [first, last].
    ms next();
    // After a success: the next wait is short again.
    void reset() { step_ = first_; }

  private:
    ms first_, last_, step_;
    std::mt19937_64 random_;
};

}  // namespace relay
