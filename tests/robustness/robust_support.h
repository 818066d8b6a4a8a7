#pragma once
// Helpers of the robustness tests: the device from the end-to-end tests,
// the measurements of proc_probe.h, and a client that looks at every
// message it receives.

#include <functional>
#include <optional>
#include <string>

#include "client.h"
#include "e2e_support.h"
#include "proc_probe.h"

namespace robust {

using json = nlohmann::json;

// A client of webconfigd that looks at every message it receives: events
// go to `on_event` (while it waits for a reply too), replies are returned.
class checked_client {
  public:
    using event_fn = std::function<void(const std::string&)>;

    bool connect(const std::string& socket) {
        std::string error;
        return c_.connect(socket, error);
    }
    void on_event(event_fn fn) { on_event_ = std::move(fn); }

    // The reply to `request` (events before it go to on_event), or "no reply".
    json call(const json& request, std::chrono::milliseconds timeout = 20s) {
        std::string error;
        if (!c_.send(request.dump(), error)) return json("no reply: " + error);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = c_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()),
                                      error);
            if (!m) break;
            if (is_event(*m)) {
                if (on_event_) on_event_(*m);
                continue;
            }
            return json::parse(*m, nullptr, false);
        }
        return json("no reply");
    }
    // The session id, or 0 when the login failed.
    int login(const e2e::user& u) {
        const json r = call({{"method", "session.login"},
                             {"args", {{"username", u.name}, {"password", u.password}}}});
        sid_ = r.is_object() ? r.value(json::json_pointer("/data/sid"), 0) : 0;
        return sid_;
    }
    bool subscribe(int sub_id) {
        return call({{"method", "subscribe"}, {"sub_id", sub_id}}) == json({{"sub_id", sub_id}});
    }
    bool unsubscribe() { return call({{"method", "unsubscribe"}}).contains("data"); }
    // Reads events for `for_how_long` (or until the connection ends).
    void pump(std::chrono::milliseconds for_how_long) {
        const auto end = std::chrono::steady_clock::now() + for_how_long;
        std::string error;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = c_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()),
                                      error);
            if (!m) {
                if (!error.empty()) return;
                continue;
            }
            if (is_event(*m) && on_event_) on_event_(*m);
        }
    }
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        std::string error;
        return c_.receive(timeout, error);
    }
    int sid() const { return sid_; }
    int fd() const { return c_.fd(); }

    // Events carry "type", "name" and "info"; replies carry "data" or "error"
    // or "sub_id" at the top.
    static bool is_event(const std::string& text) {
        return text.find("\"info\"") != std::string::npos &&
               text.compare(0, 8, "{\"data\":") != 0 && text.compare(0, 9, "{\"error\":") != 0 &&
               text.compare(0, 10, "{\"sub_id\":") != 0;
    }

  private:
    webcfg::client c_;
    event_fn on_event_;
    int sid_ = 0;
};

}  // namespace robust
