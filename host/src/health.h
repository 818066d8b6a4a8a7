#pragma once
// Whether webconfigd can do its work, for GET /healthz: the plug-in is
// loaded and the management service answered the last probe, recently.
//
// A prober thread asks the management service through the plug-in
// ("configuration.is_changed", which needs no session) every interval while
// it answers, and backs off up to failing_interval while it does not, so an
// outage does not fill the log with the plug-in's error lines; the prober
// logs one line when the service stops answering and one when it answers
// again. judge() is
// the pure verdict of a state at a moment, tested directly.
//
// Thread rules: start(), stop() and the destructor on the owning thread;
// set_plugin_loaded() and report() any thread (guarded by mutex_).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "thread_annotations.h"

namespace webconfigd {

class health_monitor {
  public:
    using clock = std::chrono::steady_clock;
    // Asks the service once; true when it answered (with anything), else
    // false with `why`.
    using probe_fn = std::function<bool(std::string& why)>;

    struct options {
        std::chrono::milliseconds interval{2000};
        std::chrono::milliseconds failing_interval{10000};
    };

    struct state {
        bool plugin_loaded = false;
        std::optional<clock::time_point> last_answer;  // end of the last answered probe
        bool last_probe_failed = false;
        std::string last_failure;  // why, when last_probe_failed
        int probes = 0;            // finished probes
    };

    struct verdict {
        bool healthy = false;
        std::string body;  // JSON: "status", and "reason" when not healthy
    };

    health_monitor(probe_fn probe, options opts);
    ~health_monitor();
    health_monitor(const health_monitor&) = delete;
    health_monitor& operator=(const health_monitor&) = delete;

    void start();
    void stop();
    void set_plugin_loaded(bool loaded);
    verdict report() const;

    // Healthy when the plug-in is loaded and the last probe was answered no
    // longer ago than three intervals (a probe that hangs ages the answer).
    static verdict judge(const state& s, clock::time_point now, const options& opts);

  private:
    void run();
    // Logs a change between answering and not answering (the probe that
    // just ended against the state before it).
    static void log_change_of_service(const state& before, bool answered, const std::string& why,
                                      clock::time_point now);

    probe_fn probe_;
    options opts_;
    mutable cp::mutex mutex_;
    std::condition_variable wake_;
    state state_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace webconfigd
