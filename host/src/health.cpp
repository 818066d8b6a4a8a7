#include "health.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "log.h"

namespace webconfigd {

health_monitor::health_monitor(probe_fn probe, options opts)
    : probe_(std::move(probe)), opts_(opts) {}

health_monitor::~health_monitor() {
    stop();
}

void health_monitor::start() {
    if (thread_.joinable()) return;
    {
        cp::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void health_monitor::stop() {
    {
        cp::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void health_monitor::set_plugin_loaded(bool loaded) {
    cp::lock_guard lock(mutex_);
    state_.plugin_loaded = loaded;
}

health_monitor::verdict health_monitor::report() const {
    cp::lock_guard lock(mutex_);
    return judge(state_, clock::now(), opts_);
}

// One line when the service stops answering and one when it answers again:
// an operator reading the log sees when an outage began and ended. A
// service that never answered since start-up is not "back" at its first
// answer (the daemon's start-up lines tell that story).
void health_monitor::log_change_of_service(const state& before, bool answered,
                                           const std::string& why, clock::time_point now) {
    const bool was_failing = before.probes > 0 && before.last_probe_failed;
    if (answered && was_failing) {
        if (before.last_answer) {
            const auto s =
                std::chrono::duration_cast<std::chrono::seconds>(now - *before.last_answer);
            HOST_LOG_INFO("the management service answers again (no answer for %lld s)",
                          static_cast<long long>(s.count()));
        } else {
            HOST_LOG_INFO("the management service answers");
        }
    } else if (!answered && !was_failing) {
        HOST_LOG_WARN("the management service does not answer: %s", why.c_str());
    }
}

void health_monitor::run() {
    auto wait = opts_.interval;
    cp::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        std::string why;
        const bool answered = probe_(why);
        lock.lock();
        log_change_of_service(state_, answered, why, clock::now());
        ++state_.probes;
        state_.last_probe_failed = !answered;
        if (answered) {
            state_.last_answer = clock::now();
            state_.last_failure.clear();
            wait = opts_.interval;
        } else {
            state_.last_failure = why;
            wait = std::min(opts_.failing_interval, wait * 2);
        }
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!stopping_) {
            if (wake_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
        }
    }
}

health_monitor::verdict health_monitor::judge(const state& s, clock::time_point now,
                                              const options& opts) {
    using nlohmann::json;
    auto unhealthy = [&](const std::string& reason) {
        json body = {{"status", "unavailable"}, {"reason", reason}};
        if (s.last_answer) {
            const double ago = std::chrono::duration<double>(now - *s.last_answer).count();
            body["last_answer_seconds_ago"] = std::round(ago * 10) / 10;
        } else {
            body["last_answer_seconds_ago"] = nullptr;
        }
        return verdict{false, body.dump()};
    };
    if (!s.plugin_loaded) return unhealthy("the plug-in is not loaded");
    if (s.last_probe_failed)
        return unhealthy("the management service did not answer: " + s.last_failure);
    if (!s.last_answer) return unhealthy("the management service has not answered yet");
    const auto age = now - *s.last_answer;
    if (age > 3 * opts.interval)
        return unhealthy(
            "the management service has not answered for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " s");
    const double ago = std::chrono::duration<double>(age).count();
    return verdict{
        true,
        json{{"status", "ok"}, {"last_answer_seconds_ago", std::round(ago * 10) / 10}}.dump()};
}

}  // namespace webconfigd
