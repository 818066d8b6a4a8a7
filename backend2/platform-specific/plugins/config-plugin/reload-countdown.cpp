// The system reload countdown: the moment of a pending reload and the
// notice that tells subscribers how many seconds are left.

#include "config-plugin.h"

std::atomic<int64_t> reload_deadline{0};

namespace {
constexpr int64_t kReloadWindowSeconds = 59;
}

int64_t reload_clock_seconds(std::chrono::system_clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The division drops the fraction: 1.9 s counts as 1.
    return static_cast<int64_t>(ns / 1000000000);
}

int64_t reload_clock_now() {
    return reload_clock_seconds(std::chrono::system_clock::now());
}

bool reload_notice_due(int64_t now) {
    const int64_t left = reload_deadline.load() - now;
    // The window reaches both ways: a deadline 59 s ahead or 59 s past is due, one 60 s away is
    // not. A deadline of 0 lies decades behind a correctly set clock and so gives no notice.
    return left >= -kReloadWindowSeconds && left <= kReloadWindowSeconds;
}

std::string make_reload_notice(int64_t now) {
    // Negative once the moment has passed: deadline 100 at time 130 gives -30.
    const int64_t left = reload_deadline.load() - now;
    const nlohmann::json notice = {
        {"type", 90},
        {"name", "ALARM_ENVMON_SHUTDOWN_TIMER"},
        {"info", nlohmann::json::array(
                     {{{"key", "system-reload"}, {"data", {{"time_before_reload", left}}}}})}};
    return notice.dump();
}

void config_plugin::reload_notice_tick(unsigned long /*timer_id*/) {
    const int64_t now = reload_clock_now();
    if (!reload_notice_due(now)) return;
    deliver_to_all(make_reload_notice(now));
}
