#include "daemon_session.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "client_stream.h"
#include "json_depth.h"
#include "password.h"

namespace webcfg {

using json = nlohmann::json;

bool is_event(const json& message) {
    return message.is_object() && message.contains("type") && message.contains("info");
}

bool is_error(const json& reply) {
    return reply.is_object() && reply.contains("error");
}

namespace {
std::string error_message(const json& reply) {
    if (!is_error(reply)) return {};
    const json& e = reply["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string())
        return e["message"].get<std::string>();
    return e.is_string() ? e.get<std::string>() : std::string();
}

long long error_code(const json& reply) {
    if (!is_error(reply)) return 0;
    const json& e = reply["error"];
    if (e.is_object() && e.contains("code") && e["code"].is_number_integer())
        return e["code"].get<long long>();
    return 0;
}

bool mentions(const std::string& text, const char* words) {
    return text.find(words) != std::string::npos;
}
}  // namespace

std::string hint_for(const json& reply, const globals& g) {
    const std::string message = error_message(reply);
    const long long code = error_code(reply);
    if (mentions(message, "not logged in") && !g.user)
        return "this needs a session: use --user NAME (the password comes from "
               "WEBCFG_PASSWORD, --password-file FILE or a prompt)";
    if (mentions(message, "locked by user"))
        return "another session holds the edit lock: wait for it to leave edit mode, or take "
               "the lock over with 'webcfg --user NAME edit --take-over ...'";
    if (mentions(message, "not in edit mode"))
        return "edit mode lasts only as long as the session: use 'webcfg --user NAME edit set "
               "PATH VALUE --commit', or several 'call' requests in one run";
    if (code == 401 && g.user)
        return "check the user name and the password; 'webcfg user add NAME' sets a password";
    return {};
}

int daemon_session::open() {
    std::string error;
    if (!client_.connect(g_.socket, error))
        return fail(kConnect, error + (g_.socket_given ? std::string() : root_hint()));
    connected_ = true;
    return g_.user ? login() : kOk;
}

int daemon_session::login() {
    const auto password = obtain_password(g_.password_file, "Password for " + *g_.user + ": ");
    if (!password.ok) return fail(kUsage, password.error);
    json reply;
    const json request = {{"method", "session.login"},
                          {"args", {{"username", *g_.user}, {"password", password.password}}}};
    const int rc = this->request(request, reply);
    if (rc == kReplyError) {
        note("login as '" + *g_.user + "' failed: " + reply.dump());
        const std::string h = hint_for(reply, g_);
        if (!h.empty()) hint(h);
        return kReplyError;
    }
    if (rc == kOk) logged_in_ = true;
    return rc;
}

namespace {
// 128 random bits: a publisher cannot guess the id of a request.
std::string fresh_request_id() {
    std::random_device random;
    std::string id = "webcfg-";
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = random();
        for (int j = 0; j < 8; ++j) id.push_back(hex[(word >> (4 * j)) & 15]);
    }
    return id;
}

// A reply that webconfigd gives a request it could not read, which
// therefore cannot carry its id.
bool unreadable_request_reply(const json& message) {
    if (!is_error(message) || message.contains("id")) return false;
    const std::string m = error_message(message);
    return m.rfind("request is not JSON", 0) == 0 || m.rfind("request too large", 0) == 0;
}
}  // namespace

bool daemon_session::send_request(const std::string& text, std::string& error) {
    // A text nested too deep goes as it is: webconfigd refuses it unread,
    // and writing it out again would overflow the stack.
    const bool deep = !json_depth_within(text);
    json request = deep ? json() : json::parse(text, nullptr, false);
    sent_request sent;
    std::string out = text;
    if (request.is_object()) {
        const auto own = request.find("id");
        if (own == request.end()) {
            request["id"] = fresh_request_id();
            sent.id = request["id"].dump();
            sent.ours = true;
            out = request.dump();
        } else {
            sent.id = own->dump();  // the caller's own: matched, and left in the reply
        }
    }
    // Only to such a text can a reply without an id be the answer.
    sent.unreadable = deep || request.is_discarded() ||
                      out.size() + client_stream::kDelimiterSize > client_stream::kMaxRequestSize;
    if (!client_.send(out, error)) return false;
    ++outstanding_;
    sent_.push_back(sent);
    return true;
}

int daemon_session::wait_reply(std::string& reply) {
    std::string error;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_.timeout_s);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const auto text = left.count() > 0 ? client_.receive(left, error) : std::nullopt;
        if (!text) {
            if (error.empty() && !g_interrupted.load())
                error = "no reply within " + std::to_string(g_.timeout_s) + " s (see --timeout)";
            // Interrupted or late, the connection still stands: close()
            // logs out on it. Closed or broken, there is nothing to log out.
            if (!error.empty() && error != "interrupted" && error.rfind("no reply", 0) != 0)
                connected_ = false;
            return fail(kConnect, error.empty() ? "interrupted" : error);
        }
        json message = json::parse(*text, nullptr, false);
        if (is_event(message)) {
            if (on_event_) on_event_(*text);
            continue;
        }
        // Which request this answers, by its id.
        const auto id = message.is_object() ? message.find("id") : message.end();
        const std::string id_text = id == message.end() ? std::string() : id->dump();
        size_t which = sent_.size();
        for (size_t i = 0; i < sent_.size() && which == sent_.size(); ++i) {
            if (sent_[i].id == id_text ||
                (id_text.empty() && sent_[i].unreadable && unreadable_request_reply(message)))
                which = i;
        }
        if (which == sent_.size()) continue;  // an answer to no request of ours
        const sent_request answered = sent_[which];
        const bool newest = which + 1 == sent_.size();
        sent_.erase(sent_.begin(), sent_.begin() + static_cast<long>(which) + 1);
        outstanding_ = static_cast<int>(sent_.size());
        // The reply of an earlier request that was given up (interrupted or
        // late) is passed over.
        if (!newest) continue;
        if (answered.ours && id != message.end()) {
            message.erase(id);
            reply = message.dump();
        } else {
            reply = *text;
        }
        return is_error(message) ? kReplyError : kOk;
    }
}

int daemon_session::request_text(const std::string& text, std::string& reply) {
    std::string error;
    if (!send_request(text, error)) {
        connected_ = false;
        return fail(kConnect, error);
    }
    return wait_reply(reply);
}

int daemon_session::request(const json& request, json& reply) {
    std::string text;
    const int rc = request_text(request.dump(), text);
    if (rc == kConnect) return rc;
    reply = json::parse(text, nullptr, false);
    if (reply.is_discarded()) return fail(kConnect, "the reply is not JSON: " + text);
    return rc;
}

void daemon_session::close() {
    if (connected_ && logged_in_) {
        logged_in_ = false;
        // Whatever the answer, the host ends the connection's session. The
        // replies still owed to earlier requests (one that was interrupted
        // or late) come first.
        const bool interrupted = g_interrupted.exchange(false);
        std::string text;
        std::string error;
        if (send_request(json{{"method", "session.logout"}}.dump(), error)) {
            while (outstanding_ > 0 && wait_reply(text) != kConnect) {
            }
        }
        g_interrupted.store(interrupted);
    }
    logged_in_ = false;
    connected_ = false;
}

}  // namespace webcfg
