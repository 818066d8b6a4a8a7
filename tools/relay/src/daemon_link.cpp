#include "daemon_link.h"

#include <chrono>
#include <cstdio>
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
// How often a blocking read looks at the stop flag.
constexpr auto kPollStep = 200ms;
constexpr int kSubId = 1;

// Error codes of a login that trying again cannot cure: unknown user or
// wrong password, and a request without the credentials' members.
bool is_final_refusal(const json& reply) {
    const json code = reply.value("/error/code"_json_pointer, json());
    return code == 401 || code == -32602;
}

}  // namespace

daemon_link::daemon_link(settings s, event_sink on_event, refusal_sink on_refused,
                         relay_counters& counters)
    : settings_(std::move(s)),
      on_event_(std::move(on_event)),
      on_refused_(std::move(on_refused)),
      counters_(counters) {}

daemon_link::~daemon_link() {
    stop();
}

void daemon_link::start() {
    thread_ = std::thread([this] { run(); });
}

void daemon_link::stop() {
    {
        cp::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> daemon_link::refused() const {
    cp::lock_guard lock(mutex_);
    return refused_;
}

bool daemon_link::wait_or_stop(std::chrono::milliseconds d) {
    cp::unique_lock lock(mutex_);
    return wake_.wait_for(lock.native(), d, [&] { return stopping_.load(); });
}

void daemon_link::run() {
    backoff delays(std::random_device{}());
    std::string last_failure;
    while (!stopping_.load()) {
        webcfg::client c;
        std::string why;
        outcome o = outcome::lost;
        if (c.connect(settings_.socket, why)) {
            o = session(c, why);
            if (counters_.daemon_connected.exchange(false)) delays.reset();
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
        if (why != last_failure)
            log_line("webconfigd: %s; trying again in %.1f s (and backing off up to 30 s)",
                     why.c_str(), static_cast<double>(wait.count()) / 1000.0);
        last_failure = why;
        if (wait_or_stop(wait)) break;
    }
}

daemon_link::outcome daemon_link::session(webcfg::client& c, std::string& why) {
    const json login = {{"method", "session.login"},
                        {"args", {{"username", settings_.user}, {"password", settings_.password}}}};
    if (!c.send(login.dump(), why)) return outcome::lost;
    bool logged_in = false, subscribed = false;
    auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (!stopping_.load()) {
        std::string error;
        const auto text = c.receive(kPollStep, error);
        if (!text) {
            if (!error.empty() && error != "interrupted") {
                why = error;
                return outcome::lost;
            }
            if (!subscribed && std::chrono::steady_clock::now() > deadline) {
                why = std::string("no reply to the ") + (logged_in ? "subscription" : "login") +
                      " within 10 s";
                return outcome::lost;
            }
            continue;
        }
        if (subscribed) {
            counters_.received.fetch_add(1);
            on_event_(*text);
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
        subscribed = true;
        counters_.daemon_logins.fetch_add(1);
        counters_.daemon_connected.store(true);
        log_line("webconfigd: logged in as '%s' and subscribed on %s", settings_.user.c_str(),
                 settings_.socket.c_str());
    }
    if (logged_in) {
        std::string ignored;
        c.send(json({{"method", "session.logout"}}).dump(), ignored);
        c.receive(300ms, ignored);
    }
    return outcome::stopping;
}

}  // namespace relay
