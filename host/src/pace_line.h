#pragma once
// pace_line: the login checks that wait for a token of the pace of all
// checks (login_throttle::pace()), each woken once, when its turn has come:
// a token refilled (one timer per lane, set for the first in line) or given
// back by a check that was no failure. First come, first served within a
// lane; nobody is woken to find the lane still empty.
//
// Thread rules: any thread. A turn runs outside the lock, on the thread
// that made it come: the delay line's, or the one that joined the line or
// gave a token back.

#include <cstdint>
#include <deque>
#include <functional>

#include "delay_line.h"
#include "login_throttle.h"
#include "thread_annotations.h"

namespace webconfigd {

class pace_line {
  public:
    // `came`: true with a token held for the check; false when the line
    // was dropped (the delay line has stopped) and no token came.
    using turn = std::function<void(bool came)>;

    pace_line(login_throttle& throttle, delay_line& delays)
        : throttle_(throttle), delays_(delays) {}
    pace_line(const pace_line&) = delete;
    pace_line& operator=(const pace_line&) = delete;

    // A token of lane `repeated` at once, when nobody waits in that lane
    // and the bucket holds one.
    bool try_take(bool repeated) EXCLUDES(mutex_);
    // Joins the lane's line: `t` runs once, when its token comes (at once,
    // on this thread, if it is there already).
    void wait_turn(bool repeated, turn t) EXCLUDES(mutex_);
    // A token back (its check was no failure, or did not happen): the
    // first in line gets it.
    void give_back(bool repeated) EXCLUDES(mutex_);

    size_t waiting() const EXCLUDES(mutex_);
    // How often a lane's timer has woken (the only wakeups besides the
    // turns themselves).
    uint64_t timer_wakeups() const EXCLUDES(mutex_);

  private:
    struct lane {
        std::deque<turn> line;
        bool timer_set = false;
        bool serving = false;  // a serve() of this lane runs
        bool again = false;    // serve() was called meanwhile
    };
    // Gives the tokens there are to the first in line, and sets the timer
    // for the next one's token.
    void serve(bool repeated) EXCLUDES(mutex_);

    login_throttle& throttle_;
    delay_line& delays_;
    mutable cp::mutex mutex_;
    lane lanes_[2] GUARDED_BY(mutex_);
    uint64_t timer_wakeups_ GUARDED_BY(mutex_) = 0;
};

}  // namespace webconfigd
