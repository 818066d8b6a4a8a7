#pragma once
// Who is on a client connection, and what that allows.
//
// A connection starts unauthenticated. "session.login" goes to the
// management API as the client wrote it; when the answer carries a session
// ("data"."sid" and "data"."user"), the connection holds that session. From
// then on "args"."user" of every request is replaced by the connection's own
// {"sid":..,"name":..} before the plug-in sees it, so a client can never
// speak (or subscribe) for another user's session. Before login every other
// method is refused. "session.logout" is forwarded with the connection's own
// user and ends the session whatever the answer.
//
// Requests that are not objects with a string "method" go to the plug-in
// unchanged: it answers them with its own error reply and does nothing else.
//
// Request ids: a request object may carry "id" (any JSON value). The member
// is taken off before the plug-in sees the request and put into the reply
// (echo_id), so a client can match a reply to its request by a value that
// nobody else knows; a request without "id" gets its reply as it always did.
//
// Thread rules: not synchronised; the owner serialises the calls (the
// requests of one connection are handled one at a time).

#include <nlohmann/json.hpp>
#include <string>

namespace webconfigd {

enum class request_kind {
    malformed,  // not an object with a string "method": the plug-in answers
    login,      // "session.login"
    logout,     // "session.logout"
    other,      // every other method
};

struct admission {
    request_kind kind = request_kind::other;
    bool forward = false;  // hand the (possibly rewritten) request to execute
    nlohmann::json reply;  // the reply when !forward
    bool has_id = false;   // the request carried "id" (now taken off it)
    nlohmann::json id;
};

// What a reply to one request did to the session.
struct settlement {
    bool session_changed = false;   // logged in, switched user or logged out
    bool end_subscription = false;  // the channel's subscription belongs to a session that ended
};

class session {
  public:
    static constexpr const char* kLoginMethod = "session.login";
    static constexpr const char* kLogoutMethod = "session.logout";
    static constexpr const char* kNotLoggedIn = "not logged in: send session.login first";

    // Classifies `request`, takes its "id" off and, for an authenticated
    // session, rewrites its "args"."user" (making "args" an object when it
    // is missing or is not one).
    admission admit(nlohmann::json& request) const;

    // Applies the plug-in's reply to a forwarded request of `kind`.
    settlement settle(request_kind kind, const nlohmann::json& reply);

    bool authenticated() const { return authenticated_; }
    int sid() const { return sid_; }
    const std::string& user() const { return user_; }

    // Puts the request's "id" into `reply` (a reply that is no object is
    // wrapped as {"data":reply,"id":...}); nothing without an id.
    static void echo_id(const admission& a, nlohmann::json& reply);

    // The common error reply {"error":{"code":1,"message":...}}.
    static nlohmann::json error_reply(const std::string& message);

    // Parses one client request text into `request`. Returns "" on success,
    // else the message of the error reply ("request is not JSON: ..."); text
    // nested too deep to serialise safely is refused too. Never throws.
    static std::string parse_request(const std::string& text, nlohmann::json& request);

  private:
    bool authenticated_ = false;
    int sid_ = 0;
    std::string user_;
};

}  // namespace webconfigd
