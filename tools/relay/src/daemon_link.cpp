#include "daemon_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "backoff.h"
#include "client.h"
#include "relay_log.h"

namespace relay {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a reply to the login or the subscription may take.
constexpr auto kReplyTimeout = 10s;
constexpr int kSubId = 1;
// webconfigd is on the same device: trying again often costs little, and
// every second away is events that reach nobody.
constexpr auto kFirstRetry = 100ms;
constexpr auto kLastRetry = 1000ms;

// Error codes of a login that trying again cannot cure: unknown user or
// wrong password, and a request without the credentials' members.
bool is_final_refusal(const json& reply) {
    const json code = reply.value("/error/code"_json_pointer, json());
    return code == 401 || code == -32602;
}

std::string utc_time(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

}  // namespace

daemon_link::daemon_link(settings s, event_sink on_event, refusal_sink on_refused,
                         state_sink on_state, relay_counters& counters)
    : settings_(std::move(s)),
      on_event_(std::move(on_event)),
      on_refused_(std::move(on_refused)),
      on_state_(std::move(on_state)),
      counters_(counters),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

daemon_link::~daemon_link() {
    stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void daemon_link::start() {
    thread_ = std::thread([this] { run(); });
}

void daemon_link::stop() {
    {
        cp::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(stop_fd_, &one, sizeof one);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> daemon_link::refused() const {
    cp::lock_guard lock(mutex_);
    return refused_;
}

int daemon_link::lent_fd() {
    if (reading_) return reading_->fd();
    cp::lock_guard lock(mutex_);
    if (!lent_ || given_back_) return -1;
    reading_ = lent_;
    return reading_->fd();
}

void daemon_link::read_lent(bool readable) {
    if (!reading_) return;
    std::string error;
    bool ok = true;
    // Texts that came with the subscription's reply wait in the buffer.
    for (bool more = true; more;) {
        more = false;
        while (auto text = reading_->take_buffered()) {
            counters_.received.fetch_add(1);
            on_event_(std::move(*text));
        }
        if (readable) {
            ok = reading_->read_available(error);
            readable = false;
            more = ok;
        }
    }
    if (ok) return;
    reading_ = nullptr;
    {
        cp::lock_guard lock(mutex_);
        given_back_ = true;
        back_why_ = error;
    }
    wake_.notify_all();
}

bool daemon_link::wait_or_stop(std::chrono::milliseconds d) {
    cp::unique_lock lock(mutex_);
    return wake_.wait_for(lock.native(), d, [&] { return stopping_.load(); });
}

void daemon_link::run() {
    backoff delays(std::random_device{}(), kFirstRetry, kLastRetry);
    std::string last_failure;
    using steady = std::chrono::steady_clock;
    std::optional<steady::time_point> away_since;  // set while a lost session is not back
    int64_t away_since_wall = 0;
    while (!stopping_.load()) {
        webcfg::client c;
        std::string why;
        outcome o = outcome::lost;
        if (c.connect(settings_.socket, why)) {
            o = session(c, why, [&] {
                if (!away_since) return;
                const double s = std::chrono::duration<double>(steady::now() - *away_since).count();
                counters_.daemon_outages.fetch_add(1);
                counters_.daemon_outage_ms.fetch_add(static_cast<uint64_t>(s * 1000));
                log_line(
                    "webconfigd: back after %.1f s away (since %s UTC); events published on "
                    "the device meanwhile reached no subscriber",
                    s, utc_time(away_since_wall).c_str());
                away_since.reset();
            });
            if (counters_.daemon_connected.exchange(false)) {
                delays.reset();
                if (!away_since) {
                    away_since = steady::now();
                    away_since_wall = wall_ms();
                }
                if (on_state_ && o != outcome::stopping) on_state_(false, "webconfigd: " + why);
            }
        }
        if (o == outcome::stopping) break;
        if (o == outcome::refused) {
            {
                cp::lock_guard lock(mutex_);
                refused_ = why;
            }
            log_line(
                "webconfigd refused the login of user '%s': %s (check --user and "
                "--password-file or WEBCFG_PASSWORD)",
                settings_.user.c_str(), why.c_str());
            if (on_refused_) on_refused_();
            return;
        }
        const auto wait = delays.next();
        // A failure that repeats is logged once, with each new cause again.
        if (why != last_failure) {
            log_line("webconfigd: %s; trying again every second at most", why.c_str());
            if (on_state_) on_state_(false, "webconfigd: " + why);
        }
        last_failure = why;
        if (wait_or_stop(wait)) break;
    }
}

daemon_link::outcome daemon_link::session(webcfg::client& c, std::string& why,
                                          const std::function<void()>& on_back) {
    const json login = {{"method", "session.login"},
                        {"args", {{"username", settings_.user}, {"password", settings_.password}}}};
    if (!c.send(login.dump(), why)) return outcome::lost;
    bool logged_in = false;
    auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (!stopping_.load()) {
        std::string error;
        // Until the subscription stands (then the loop thread reads), the
        // wait ends at the reply's deadline.
        const auto wait = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()));
        const auto text = c.receive(wait, error, stop_fd_);
        if (!text) {
            if (error == "woken") continue;
            if (!error.empty() && error != "interrupted") {
                why = error;
                return outcome::lost;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why = std::string("no reply to the ") + (logged_in ? "subscription" : "login") +
                      " within 10 s";
                return outcome::lost;
            }
            continue;
        }
        const json msg = json::parse(*text, nullptr, false);
        if (!msg.is_object()) {
            why = "a reply that is not a JSON object: " + text->substr(0, 200);
            return outcome::lost;
        }
        if (!logged_in) {
            if (msg.contains("error")) {
                why = msg["error"].dump();
                return is_final_refusal(msg) ? outcome::refused : outcome::lost;
            }
            logged_in = true;
            const json subscribe = {
                {"method", "subscribe"}, {"sub_id", kSubId}, {"args", json::object()}};
            if (!c.send(subscribe.dump(), why)) return outcome::lost;
            deadline = std::chrono::steady_clock::now() + kReplyTimeout;
            continue;
        }
        // Events may come before the subscription's reply (a reload notice
        // does); the reply is {"sub_id":N} or an error without "type".
        if (msg.contains("error") && !msg.contains("type")) {
            why = "subscription refused: " + msg["error"].dump();
            return outcome::lost;
        }
        if (msg != json({{"sub_id", kSubId}})) {
            counters_.received.fetch_add(1);
            on_event_(*text);
            continue;
        }
        counters_.daemon_logins.fetch_add(1);
        counters_.daemon_connected.store(true);
        log_line("webconfigd: logged in as '%s' and subscribed on %s", settings_.user.c_str(),
                 settings_.socket.c_str());
        on_back();
        // The loop thread reads from here on, until it gives the
        // connection back or the relay stops.
        {
            cp::lock_guard lock(mutex_);
            lent_ = &c;
            given_back_ = false;
        }
        if (on_state_) on_state_(true, "");
        {
            cp::unique_lock lock(mutex_);
            while (!given_back_ && !stopping_.load()) wake_.wait(lock.native());
            lent_ = nullptr;
            if (!stopping_.load()) {
                why = back_why_;
                return outcome::lost;
            }
        }
        break;
    }
    if (logged_in) {
        std::string ignored;
        c.send(json({{"method", "session.logout"}}).dump(), ignored);
        c.receive(300ms, ignored);
    }
    return outcome::stopping;
}

}  // namespace relay
