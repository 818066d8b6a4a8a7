#pragma once
// The relay's side of webconfigd: connects to its socket, logs in as the
// relay's user, subscribes, and hands every event text to the sink. When
// the connection breaks or cannot be made it tries again after a jittered
// back-off (0.5 s doubling to 30 s), logging in and subscribing again.
// A login refused for its credentials is final: the link stops and
// refused() says why.
//
// Thread rules: start() and stop() from one thread; the sink and the
// logging run on the link's own thread.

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

    daemon_link(settings s, event_sink on_event, refusal_sink on_refused, relay_counters& counters);
    ~daemon_link();
    daemon_link(const daemon_link&) = delete;
    daemon_link& operator=(const daemon_link&) = delete;

    void start();
    // Logs out (best effort), closes and joins; at most about 0.3 s.
    void stop() EXCLUDES(mutex_);
    // Why the login was refused, once it was.
    std::optional<std::string> refused() const EXCLUDES(mutex_);

  private:
    enum class outcome { lost, refused, stopping };
    void run() EXCLUDES(mutex_);
    outcome session(webcfg::client& c, std::string& why);
    bool wait_or_stop(std::chrono::milliseconds d) EXCLUDES(mutex_);

    settings settings_;
    event_sink on_event_;
    refusal_sink on_refused_;
    relay_counters& counters_;
    std::atomic<bool> stopping_{false};  // set with mutex_ held, so that a wait sees it
    mutable cp::mutex mutex_;
    std::condition_variable wake_;  // waits on mutex_ for stopping_
    std::optional<std::string> refused_ GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace relay
