#pragma once
// The relay's side of webconfigd: connects to its socket, logs in as the
// relay's user, subscribes, and hands every event text to the sink. When
// the connection breaks or cannot be made it tries again after a short
// jittered back-off (0.1 s doubling to 1 s, so that it is back within a
// second of webconfigd), logging in and subscribing again; when it is back
// it logs how long webconfigd was away. Every change between subscribed
// and not goes to the state sink. A login refused for its credentials is
// final: the link stops and refused() says why. It waits on its sockets
// and an eventfd only: nothing wakes it while nothing happens.
//
// Once subscribed, the link lends the connection to the relay's loop
// thread, which polls it beside the broker's socket and reads the events
// itself (lent_fd(), read_lent()): an event then costs no hand-over
// between threads. When the connection ends the loop thread gives it back
// and the link's thread reconnects.
//
// Thread rules: start() and stop() from one thread, the loop thread, which
// also calls lent_fd() and read_lent(); the sinks and the logging run on
// the link's own thread, and on the loop thread for lent reading.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "relay_stats.h"
#include "thread_annotations.h"

namespace webcfg {
class client;
}

namespace relay {

class daemon_link {
  public:
    struct settings {
        std::string socket;
        std::string user;
        std::string password;
    };
    using event_sink = std::function<void(std::string text)>;
    // Called once, on the link's thread, when the login was refused.
    using refusal_sink = std::function<void()>;
    // Subscribed (true) or not any more (false, with why).
    using state_sink = std::function<void(bool up, const std::string& why)>;

    daemon_link(settings s, event_sink on_event, refusal_sink on_refused, state_sink on_state,
                relay_counters& counters);
    ~daemon_link();
    daemon_link(const daemon_link&) = delete;
    daemon_link& operator=(const daemon_link&) = delete;

    void start();
    // Logs out (best effort), closes and joins; at most about 0.3 s.
    void stop() EXCLUDES(mutex_);
    // Why the login was refused, once it was.
    std::optional<std::string> refused() const EXCLUDES(mutex_);

    // Loop thread: the connection's fd while it is lent, else -1.
    int lent_fd() EXCLUDES(mutex_);
    // Loop thread, while lent: hands the complete texts to the sink, after
    // reading what the socket holds when `readable`. A connection that
    // ended goes back to the link's thread.
    void read_lent(bool readable) EXCLUDES(mutex_);

  private:
    enum class outcome { lost, refused, stopping };
    void run() EXCLUDES(mutex_);
    // `on_back` runs once the subscription stands.
    outcome session(webcfg::client& c, std::string& why, const std::function<void()>& on_back);
    bool wait_or_stop(std::chrono::milliseconds d) EXCLUDES(mutex_);

    settings settings_;
    event_sink on_event_;
    refusal_sink on_refused_;
    state_sink on_state_;
    relay_counters& counters_;
    int stop_fd_ = -1;                   // an eventfd, readable once stop() was called
    std::atomic<bool> stopping_{false};  // set with mutex_ held, so that a wait sees it
    mutable cp::mutex mutex_;
    std::condition_variable wake_;  // waits on mutex_ for stopping_
    std::optional<std::string> refused_ GUARDED_BY(mutex_);
    // Lent to the loop thread while subscribed; back with why it ended.
    webcfg::client* lent_ GUARDED_BY(mutex_) = nullptr;
    bool given_back_ GUARDED_BY(mutex_) = false;
    std::string back_why_ GUARDED_BY(mutex_);
    webcfg::client* reading_ = nullptr;  // loop thread only: what lent_fd() took
    std::thread thread_;
};

}  // namespace relay
