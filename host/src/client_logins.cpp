// A login's way through the throttle: refused at once when it holds a NUL
// byte, admitted by the throttle (its peer and user name), held on the
// delay line for its keys' delay and then in the pace line (pace_line.h)
// until its token for a check comes,
// checked by the plug-in (client_requests.cpp), and its outcome logged as
// one line: WARN for a failure, a refusal, or a login that the throttle
// held; INFO for a plain login.

#include <cstdio>

#include "client_hub.h"
#include "client_login.h"
#include "log.h"

namespace webconfigd {

namespace {
constexpr size_t kMaxLoggedName = 64;

// True when the user name or the password holds a NUL byte: a service that
// reads them as C strings would check only the part before it.
bool holds_nul(const nlohmann::json& request) {
    const auto args = request.find("args");
    if (args == request.end() || !args->is_object()) return false;
    for (const char* key : {"username", "password"}) {
        const auto v = args->find(key);
        if (v != args->end() && v->is_string() &&
            v->get_ref<const std::string&>().find('\0') != std::string::npos)
            return true;
    }
    return false;
}

long long whole_seconds(std::chrono::milliseconds ms) {
    return (ms.count() + 999) / 1000;
}
}  // namespace

std::string loggable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < kMaxLoggedName; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > kMaxLoggedName) out += "...";
    return out;
}

std::string claimed_user(const nlohmann::json& request) {
    const auto args = request.find("args");
    if (args == request.end() || !args->is_object()) return {};
    const auto u = args->find("username");
    return u != args->end() && u->is_string() ? u->get<std::string>() : std::string();
}

std::string error_message(const nlohmann::json& reply) {
    if (reply.is_object()) {
        const auto e = reply.find("error");
        if (e != reply.end() && e->is_object()) {
            const auto m = e->find("message");
            if (m != e->end() && m->is_string()) return m->get<std::string>();
        }
    }
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string throttle_note(const login_attempt& attempt) {
    std::string note;
    if (attempt.throttled)
        note += "throttled: held " + std::to_string(attempt.held.count()) + " ms";
    if (attempt.paced.count() > 0) {
        if (!note.empty()) note += "; ";
        note += "paced: held " + std::to_string(attempt.paced.count()) + " ms";
    }
    return note.empty() ? note : " (" + note + ")";
}

void client_hub::login(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
                       const admission& a) {
    const std::string user = claimed_user(request);
    if (holds_nul(request)) {
        host_metrics::add(metrics_.logins_total);
        host_metrics::add(metrics_.login_failures_total);
        HOST_LOG_WARN(
            "client %u login as '%s' refused (%s, %s): a NUL byte in the user name or "
            "password",
            conn->channel->id(), loggable(user).c_str(), transport_name(conn->kind),
            conn->peer.c_str());
        nlohmann::json reply =
            session::error_reply("user names and passwords cannot hold NUL bytes");
        session::echo_id(a, reply);
        return write_reply(conn, reply);
    }
    const login_throttle::decision d =
        throttle_.admit(conn->throttle_key, user, login_throttle::clock::now());
    if (d.throttled) host_metrics::add(metrics_.logins_throttled);
    auto attempt = std::make_shared<login_attempt>(throttle_, pace_, d, user);
    if (attempt->checked()) attempt->held = d.wait;
    proceed_login(conn, std::move(request), a, attempt, d.wait);
}

void client_hub::proceed_login(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
                               const admission& a, const std::shared_ptr<login_attempt>& attempt,
                               std::chrono::milliseconds wait) {
    if (wait.count() <= 0) {
        if (!attempt->checked()) return refuse_throttled(conn, a, *attempt);
        if (!attempt->has_token) {
            {
                cp::lock_guard lock(conn->mutex);
                attempt->repeated = conn->login_failed;
            }
            if (!pace_.try_take(attempt->repeated))
                return wait_for_pace(conn, std::move(request), a, attempt);
            attempt->has_token = true;
        }
        return execute(conn, request, a, attempt);
    }
    // Answered later: the connection's later requests wait behind this one,
    // on the delay line rather than on a worker thread.
    conn->queue->hold();
    std::weak_ptr<client_conn> weak = conn;
    auto later = [this, weak, request = std::move(request), a, attempt]() mutable {
        const auto held = weak.lock();
        if (!held) return;
        held->queue->resume([this, weak, request = std::move(request), a, attempt]() mutable {
            const auto c = weak.lock();
            if (!c || stopping_.load()) return;
            proceed_login(c, std::move(request), a, attempt, std::chrono::milliseconds(0));
        });
    };
    if (!delays_.post_after(wait, std::move(later))) conn->queue->resume([] {});
}

void client_hub::wait_for_pace(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
                               const admission& a, const std::shared_ptr<login_attempt>& attempt) {
    // Held before joining the line: the turn may come at once, on another
    // thread.
    conn->queue->hold();
    std::weak_ptr<client_conn> weak = conn;
    const auto since = login_throttle::clock::now();
    pace_.wait_turn(attempt->repeated, [this, weak, request = std::move(request), a, attempt,
                                        since](bool came) mutable {
        // First: an attempt dropped from here on gives its token back.
        attempt->has_token = came;
        attempt->paced =
            std::chrono::ceil<std::chrono::milliseconds>(login_throttle::clock::now() - since);
        const auto held = weak.lock();
        if (!held) return;
        if (!came) {
            held->queue->resume([] {});
            return;
        }
        held->queue->resume([this, weak, request = std::move(request), a, attempt]() mutable {
            const auto c = weak.lock();
            if (!c || stopping_.load()) return;
            proceed_login(c, std::move(request), a, attempt, std::chrono::milliseconds(0));
        });
    });
}

void client_hub::refuse_throttled(const std::shared_ptr<client_conn>& conn, const admission& a,
                                  const login_attempt& attempt) {
    host_metrics::add(metrics_.logins_total);
    host_metrics::add(metrics_.login_failures_total);
    host_metrics::add(metrics_.logins_refused_throttled);
    const long long seconds = whole_seconds(attempt.retry);
    HOST_LOG_WARN(
        "client %u login as '%s' refused (%s, %s): too many failed logins; told to "
        "try again in %lld s",
        conn->channel->id(), loggable(attempt.user).c_str(), transport_name(conn->kind),
        conn->peer.c_str(), seconds);
    nlohmann::json reply = session::error_reply(
        "too many failed logins from this client or for this user; try "
        "again in " +
        std::to_string(seconds) + " s");
    session::echo_id(a, reply);
    write_reply(conn, reply);
}

void client_hub::finish_login(const std::shared_ptr<client_conn>& conn, login_attempt* attempt,
                              nlohmann::json& reply, bool answered, bool opened,
                              const std::string& user) {
    host_metrics::add(metrics_.logins_total);
    const char* kind = transport_name(conn->kind);
    const unsigned id = conn->channel->id();
    const std::string note = attempt ? throttle_note(*attempt) : std::string();
    if (opened) {
        if (attempt) attempt->report(login_throttle::outcome::success);
        // A login that the throttle held may be a guess that came through.
        if (attempt && attempt->throttled)
            HOST_LOG_WARN("client %u logged in as '%s' (%s, %s)%s", id, loggable(user).c_str(),
                          kind, conn->peer.c_str(), note.c_str());
        else
            HOST_LOG_INFO("client %u logged in as '%s' (%s, %s)%s", id, loggable(user).c_str(),
                          kind, conn->peer.c_str(), note.c_str());
        return;
    }
    const auto next = attempt ? attempt->report(answered ? login_throttle::outcome::failure
                                                         : login_throttle::outcome::no_verdict)
                              : std::chrono::milliseconds(0);
    host_metrics::add(metrics_.login_failures_total);
    if (answered) {
        cp::lock_guard lock(conn->mutex);
        conn->login_failed = true;
    }
    std::string why = error_message(reply);
    if (next.count() > 0) {
        // The user learns how long the next attempt will wait.
        const std::string tail = "; too many failed logins: the next attempt waits " +
                                 std::to_string(whole_seconds(next)) + " s";
        why += tail;
        auto e = reply.find("error");
        if (e != reply.end() && e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) *m = m->get<std::string>() + tail;
        }
    }
    HOST_LOG_WARN("client %u login as '%s' failed (%s, %s): %s%s", id,
                  loggable(attempt ? attempt->user : std::string()).c_str(), kind,
                  conn->peer.c_str(), why.c_str(), note.c_str());
}

}  // namespace webconfigd
