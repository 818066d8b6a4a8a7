#pragma once
// login_throttle: how long a login attempt must wait, from the failures of
// its peer and of its user name.
//
// Every attempt names up to two keys: its peer, when the peer tells one
// caller from another ("uid 1000" for a UNIX client; the caller passes
// none for loopback TCP and WebSocket clients, which all share one
// address), and the user name it claims. So failures under other names, or
// of another local user, never hold up a login. A key with fewer than
// `free_failures` failures in a row is not
// throttled. Past that, the password of a further attempt is checked only
// once `delay` has passed since the key's last failure, the delay growing
// from `first_delay`, doubling with each failure, up to `max_delay`; and
// only one attempt per key is checked at a time: attempts that come while
// one waits or is being checked are refused without a check, after the
// key's delay (at least `first_delay`). Attempts being checked count as
// failures-to-be, so a burst of parallel attempts cannot slip past the free
// ones. A success
// clears both keys. A key that sees no attempt for `forget_after` is
// forgotten; at most `max_keys` keys are kept (the least recently used go).
//
// Besides, all checks together are paced (pace()): a check takes a token
// from a bucket that holds at most `burst` and fills at `checks_per_second`;
// a check that turns out a success, or that never happened, gives its token
// back (unpace()). So failures are bounded to that rate, whatever the keys
// (guessing over many names and connections), while any number of correct
// logins at once (every console reconnecting after a restart) is not held.
// Repeated attempts (of a connection that has failed a login before) and
// first ones each have a bucket of their own, so that connections that keep
// failing never hold up a client's first login.
//
// Pure logic: the caller passes the time, waits, asks pace() for a token
// (pace_line.h keeps the checks that wait for one in line, and wakes each
// once its token has come), checks the password, and reports the outcome
// with report() and, where the check was no failure, unpace().
//
// Thread rules: any thread (one mutex inside).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "thread_annotations.h"

namespace webconfigd {

class login_throttle {
  public:
    using clock = std::chrono::steady_clock;
    struct options {
        int free_failures = 5;
        std::chrono::milliseconds first_delay{1000};
        std::chrono::milliseconds max_delay{30000};
        std::chrono::minutes forget_after{15};
        size_t max_keys = 10000;
        int checks_per_second = 10;  // pace(): checks of all keys together
        int burst = 10;
    };

    // What to do with one attempt.
    struct decision {
        enum verdict {
            check,   // check the password after `wait` (zero: at once), then report()
            refuse,  // answer "too many failed logins" after `wait`, without a check
        } what = check;
        std::chrono::milliseconds wait{0};
        bool throttled = false;  // a key of the attempt is past its free failures
        uint64_t ticket = 0;     // for report() (check only)
    };
    enum class outcome { success, failure, no_verdict };

    explicit login_throttle(options opts);
    login_throttle() : login_throttle(options{}) {}

    // `user` may be empty (no user name given).
    decision admit(const std::string& peer, const std::string& user, clock::time_point now);
    // A token for one admitted check of its kind (`repeated`: its
    // connection has failed a login before): zero when it got one, else how
    // long to wait before asking again.
    std::chrono::milliseconds pace(clock::time_point now, bool repeated);
    // Gives a token back: the check was a success, or did not happen.
    void unpace(bool repeated);
    // Ends a checked attempt. no_verdict: the check did not happen (the
    // connection closed, the service did not answer); the failures stay.
    // Returns how long the next attempt of its keys will wait (zero when
    // none of them is throttled), for the reply that tells the user.
    std::chrono::milliseconds report(uint64_t ticket, outcome result, clock::time_point now);

    // The delay after `failures` failures in a row (zero up to the free ones).
    std::chrono::milliseconds delay_after(int failures) const;
    size_t keys() const;

  private:
    struct state {
        int failures = 0;
        clock::time_point last_failure{};
        clock::time_point last_seen{};
        int checking = 0;  // admitted attempts that wait or are being checked
        std::list<std::string>::iterator lru;
    };
    state& touch(const std::string& key, clock::time_point now) REQUIRES(mutex_);
    void forget_stale(clock::time_point now) REQUIRES(mutex_);

    const options opts_;
    mutable cp::mutex mutex_;
    std::unordered_map<std::string, state> keys_ GUARDED_BY(mutex_);
    std::list<std::string> lru_ GUARDED_BY(mutex_);  // most recent first
    std::unordered_map<uint64_t, std::vector<std::string>> tickets_ GUARDED_BY(mutex_);
    uint64_t next_ticket_ GUARDED_BY(mutex_) = 1;
    // pace(): the buckets of first and of repeated attempts.
    struct bucket {
        double tokens = -1;  // < 0: full, not used yet
        clock::time_point filled{};
    };
    bucket buckets_[2] GUARDED_BY(mutex_);
};

}  // namespace webconfigd
