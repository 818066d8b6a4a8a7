#include "pace_line.h"

#include <vector>

namespace webconfigd {

bool pace_line::try_take(bool repeated) {
    cp::lock_guard lock(mutex_);
    if (!lanes_[repeated ? 1 : 0].line.empty()) return false;
    return throttle_.pace(login_throttle::clock::now(), repeated).count() == 0;
}

void pace_line::wait_turn(bool repeated, turn t) {
    {
        cp::lock_guard lock(mutex_);
        lanes_[repeated ? 1 : 0].line.push_back(std::move(t));
    }
    serve(repeated);
}

void pace_line::give_back(bool repeated) {
    throttle_.unpace(repeated);
    serve(repeated);
}

size_t pace_line::waiting() const {
    cp::lock_guard lock(mutex_);
    return lanes_[0].line.size() + lanes_[1].line.size();
}

uint64_t pace_line::timer_wakeups() const {
    cp::lock_guard lock(mutex_);
    return timer_wakeups_;
}

void pace_line::serve(bool repeated) {
    cp::unique_lock lock(mutex_);
    lane& l = lanes_[repeated ? 1 : 0];
    // One serve of a lane at a time: a call meanwhile (a turn that gives
    // its token back as it goes, another thread) has this one go round
    // again, so a line of closed connections is served in a loop, never by
    // one nested call per waiter.
    if (l.serving) {
        l.again = true;
        return;
    }
    l.serving = true;
    for (;;) {
        std::vector<turn> came;
        std::vector<turn> dropped;
        std::chrono::milliseconds next{0};
        while (!l.line.empty()) {
            next = throttle_.pace(login_throttle::clock::now(), repeated);
            if (next.count() > 0) break;
            came.push_back(std::move(l.line.front()));
            l.line.pop_front();
        }
        if (!l.line.empty() && !l.timer_set) {
            const bool set = delays_.post_after(next, [this, repeated] {
                {
                    cp::lock_guard timer_lock(mutex_);
                    lanes_[repeated ? 1 : 0].timer_set = false;
                    ++timer_wakeups_;
                }
                serve(repeated);
            });
            if (set) {
                l.timer_set = true;
            } else {
                // Stopping: no token will come.
                dropped.assign(std::make_move_iterator(l.line.begin()),
                               std::make_move_iterator(l.line.end()));
                l.line.clear();
            }
        }
        lock.unlock();
        for (auto& t : came) t(true);
        for (auto& t : dropped) t(false);
        came.clear();
        dropped.clear();
        lock.lock();
        if (!l.again) break;
        l.again = false;
    }
    l.serving = false;
}

}  // namespace webconfigd
