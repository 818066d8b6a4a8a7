#pragma once
// The hub's login attempts (client_logins.cpp): one attempt on its way
// through the throttle (login_throttle.h), and the texts of its log lines.
// Internal to the hub: client_requests.cpp hands a login over to it and
// reports the answer back.
//
// Thread rules: a login_attempt belongs to the one request it was made
// for, which runs one step at a time; loggable() and claimed_user() any
// thread.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "login_throttle.h"
#include "pace_line.h"

namespace webconfigd {

class login_attempt {
  public:
    login_attempt(login_throttle& throttle, pace_line& pace, const login_throttle::decision& d,
                  std::string name)
        : user(std::move(name)),
          throttled(d.throttled),
          retry(d.wait),
          throttle_(throttle),
          pace_(pace),
          ticket_(d.ticket),
          checked_(d.what == login_throttle::decision::check) {}
    // An attempt dropped on the way (its connection closed, the daemon
    // stopping) reports no verdict.
    ~login_attempt() { report(login_throttle::outcome::no_verdict); }
    login_attempt(const login_attempt&) = delete;
    login_attempt& operator=(const login_attempt&) = delete;

    // Once; the wait of the next attempt of its keys (zero: not throttled).
    // A check that was no failure gives its pace token back.
    std::chrono::milliseconds report(login_throttle::outcome o) {
        if (reported_ || !checked_) return std::chrono::milliseconds(0);
        reported_ = true;
        if (has_token && o != login_throttle::outcome::failure) pace_.give_back(repeated);
        return throttle_.report(ticket_, o, login_throttle::clock::now());
    }
    bool checked() const { return checked_; }

    const std::string user;                 // as the request claims it
    const bool throttled;                   // a key of it was past its free failures
    const std::chrono::milliseconds retry;  // refused: when to try again
    std::chrono::milliseconds held{0};      // checked: waited for its keys' delay
    std::chrono::milliseconds paced{0};     // checked: waited for a token of the pace
    bool has_token = false;                 // of the pace: taken
    bool repeated = false;                  // its connection had failed a login before

  private:
    login_throttle& throttle_;
    pace_line& pace_;
    const uint64_t ticket_;
    const bool checked_;
    bool reported_ = false;
};

// A client-chosen text as it may appear in a log line: printable ASCII, the
// rest as \xNN, cut at 64 bytes.
std::string loggable(const std::string& text);

// The user name a login request claims ("" when there is none).
std::string claimed_user(const nlohmann::json& request);

// The message of an error reply (or the whole reply as JSON text).
std::string error_message(const nlohmann::json& reply);

// What a login line adds about the throttle: "" or, e.g.,
// " (throttled: held 2000 ms; paced: held 100 ms)".
std::string throttle_note(const login_attempt& attempt);

}  // namespace webconfigd
