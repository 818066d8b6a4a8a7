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

namespace {
bool due_for(int64_t deadline, int64_t now) {
    const int64_t left = deadline - now;
    return left >= -kReloadWindowSeconds && left <= kReloadWindowSeconds;
}

std::string notice_for(int64_t deadline, int64_t now) {
    const int64_t left = deadline - now;
    const nlohmann::json notice = {
        {"type", 90},
        {"name", "ALARM_ENVMON_SHUTDOWN_TIMER"},
        {"info", nlohmann::json::array(
                     {{{"key", "system-reload"}, {"data", {{"time_before_reload", left}}}}})}};
    return notice.dump();
}
}  // namespace

bool reload_notice_due(int64_t now) {
    return due_for(reload_deadline.load(), now);
}

std::string make_reload_notice(int64_t now) {
    return notice_for(reload_deadline.load(), now);
}

std::optional<std::string> reload_notice_if_due(int64_t now) {
    // One load: a "system-reload" that moves or cancels the deadline between
    // the window test and the text would otherwise count down from the
    // wrong moment.
    const int64_t deadline = reload_deadline.load();
    if (!due_for(deadline, now)) return std::nullopt;
    return notice_for(deadline, now);
}

void config_plugin::reload_notice_tick(unsigned long /*timer_id*/) {
    const int64_t now = reload_clock_now();
    if (const auto notice = reload_notice_if_due(now)) deliver_to_all(*notice);
}
