#pragma once
// One connection to webconfigd and at most one session on it, for the whole
// run of a command: opened once (connect, then session.login when --user is
// given), used for every request in order, and ended by close(), which logs
// out before the connection goes. The destructor closes too, so no path out
// of a command leaves a session (and possibly its edit lock) behind.
//
// Thread rules: main thread only.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"
#include "client.h"

namespace webcfg {

class daemon_session {
  public:
    explicit daemon_session(const globals& g) : g_(g) {}
    ~daemon_session() { close(); }
    daemon_session(const daemon_session&) = delete;
    daemon_session& operator=(const daemon_session&) = delete;

    // Connects and, with --user, logs in (asking for the password as
    // password.h says). An exit status; kOk when the session is ready.
    int open();

    // Sends `request` and waits for its reply; events that arrive meanwhile
    // go to `on_event` when one is set, else they are passed over. kOk,
    // kReplyError (the reply is an error; `reply` holds it) or kConnect.
    //
    // The reply is told by its request id: each request object goes out
    // with an "id" nobody else knows (unless it has one of its own), which
    // webconfigd puts into its reply; a text of a reply's shape without it
    // (a publisher's text delivered as an event) is passed over. The id is
    // taken off the reply again. Only a request that is no JSON object, or
    // that webconfigd cannot read, is answered without an id; a reply
    // without one that says "request is not JSON" or "request too large" is
    // taken only for such a request.
    int request(const nlohmann::json& request, nlohmann::json& reply);
    // The same for a request text sent as it is; `reply` is the reply text.
    int request_text(const std::string& text, std::string& reply);

    // Logs out (when logged in) and closes the connection. Idempotent.
    void close();

    bool logged_in() const { return logged_in_; }
    const globals& options() const { return g_; }
    client& connection() { return client_; }

    using event_sink = void (*)(const std::string& text);
    void on_event(event_sink sink) { on_event_ = sink; }

  private:
    int login();
    // Sends `text` (with an id when it is a JSON object) and notes it as
    // outstanding.
    bool send_request(const std::string& text, std::string& error);
    int wait_reply(std::string& reply);

    const globals& g_;
    client client_;
    bool connected_ = false;
    bool logged_in_ = false;
    int outstanding_ = 0;  // requests sent whose reply has not been read
    // Those requests, oldest first: the id as JSON text ("" for a request
    // sent without one), whether this client chose it, and whether it is a
    // text webconfigd cannot read (not JSON, too deep, too large), which it
    // answers without an id.
    struct sent_request {
        std::string id;
        bool ours = false;
        bool unreadable = false;
    };
    std::vector<sent_request> sent_;
    event_sink on_event_ = nullptr;
};

// True for an event of the stream (not a reply): it has "type" and "info".
bool is_event(const nlohmann::json& message);

// True when `reply` is an error reply.
bool is_error(const nlohmann::json& reply);

// What the user can do about an error reply, or "" when there is nothing
// to say beyond the reply itself.
std::string hint_for(const nlohmann::json& reply, const globals& g);

}  // namespace webcfg
