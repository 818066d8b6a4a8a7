// A request's way from the connection's queue to its reply: parsed,
// admitted by the session rules, a login checked by the throttle (and held
// on the delay line), executed by the plug-in, the session settled, the
// log lines written. Also the end of a session: its logout at the
// management service on a worker thread, which drain() waits for.
// The connection table is in client_hub.cpp.

#include <chrono>
#include <cstdio>
#include <exception>

#include "client_hub.h"
#include "log.h"
#include "request_log.h"

namespace webconfigd {

namespace {
bool is_subscription_method(const nlohmann::json& request) {
    const auto& m = request.at("method").get_ref<const std::string&>();
    return m == "subscribe" || m == "unsubscribe";
}

// A management API answer that tells of failure: nothing at all (the call
// failed before the service answered) or an "error" member.
bool is_failure(const nlohmann::json& reply) {
    return reply.is_null() || (reply.is_object() && reply.contains("error"));
}

constexpr const char* kNoAnswer = "no answer from the management service (it may not be running)";
constexpr size_t kMaxLoggedName = 64;

// A client-chosen text as it may appear in a log line: printable ASCII, the
// rest as \xNN, cut at kMaxLoggedName bytes.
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

// The user name a login request claims ("" when there is none).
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

}  // namespace

// One checked login attempt of the throttle. An attempt dropped on the way
// (its connection closed, the daemon stopping) settles without a verdict.
struct client_hub::login_ticket {
    login_ticket(login_throttle& t, uint64_t id) : throttle(t), ticket(id) {}
    ~login_ticket() { settle(login_throttle::outcome::no_verdict); }
    void settle(login_throttle::outcome o) {
        if (settled) return;
        settled = true;
        throttle.settle(ticket, o, login_throttle::clock::now());
    }
    login_throttle& throttle;
    const uint64_t ticket;
    bool settled = false;
};

void client_hub::end_session(const std::shared_ptr<client_conn>& conn, int sid,
                             const std::string& user, const char* why) {
    {
        cp::lock_guard lock(ending_mutex_);
        ++ending_;
    }
    auto done = [this] {
        cp::lock_guard lock(ending_mutex_);
        --ending_;
        ending_done_.notify_all();
    };
    const std::shared_ptr<hv::SocketChannel> channel = conn->channel;
    const char* kind = transport_name(conn->kind);
    const std::string peer = conn->peer;
    const bool posted = pool_.post([this, channel, kind, peer, sid, user, why, done] {
        nlohmann::json request = {{"method", session::kLogoutMethod},
                                  {"args", {{"user", {{"sid", sid}, {"name", user}}}}}};
        nlohmann::json reply;
        try {
            reply = plugin_.execute(&server_tag_, channel, request);
        } catch (const std::exception& e) {
            reply = session::error_reply(std::string("the plug-in failed: ") + e.what());
        }
        host_metrics::add(metrics_.sessions_ended);
        if (is_failure(reply)) {
            host_metrics::add(metrics_.session_end_failures);
            HOST_LOG_ERROR(
                "client %u session of '%s' ended (%s, %s): %s, but the management "
                "service did not log it out: %s",
                channel->id(), loggable(user).c_str(), kind, peer.c_str(), why,
                reply.is_null() ? kNoAnswer : error_message(reply).c_str());
        } else {
            HOST_LOG_INFO("client %u session of '%s' ended (%s, %s): %s", channel->id(),
                          loggable(user).c_str(), kind, peer.c_str(), why);
        }
        done();
    });
    if (!posted) {
        HOST_LOG_ERROR(
            "client %u session of '%s' ended (%s, %s): %s, but it cannot be logged "
            "out: the daemon is stopping",
            channel->id(), loggable(user).c_str(), kind, peer.c_str(), why);
        done();
    }
}

bool client_hub::drain(std::chrono::milliseconds timeout) {
    delays_.stop();
    const auto until = std::chrono::steady_clock::now() + timeout;
    cp::unique_lock lock(ending_mutex_);
    while (ending_ != 0) {
        if (ending_done_.wait_until(lock.native(), until) == std::cv_status::timeout)
            return ending_ == 0;
    }
    return true;
}

void client_hub::handle(const std::shared_ptr<client_conn>& conn, const std::string& text) {
    if (stopping_.load()) return;
    nlohmann::json request;
    const std::string error = session::parse_request(text, request);
    if (!error.empty()) {
        host_metrics::add(metrics_.requests_unparsable);
        const nlohmann::json reply = session::error_reply(error);
        log_request_outcome(conn->kind, conn->channel->id(), nullptr, reply);
        write_reply(conn, reply);
        return;
    }

    cp::unique_lock lock(conn->mutex);
    if (conn->closed) return;
    const admission a = conn->session.admit(request);
    lock.unlock();
    if (!a.forward) {
        host_metrics::add(metrics_.requests_refused);
        log_request_outcome(conn->kind, conn->channel->id(), request, a.reply);
        write_reply(conn, a.reply);
        return;
    }
    if (a.kind != request_kind::login) return execute(conn, request, a, nullptr);

    const std::string user = claimed_user(request);
    const login_throttle::decision d =
        throttle_.admit(conn->throttle_key, user, login_throttle::clock::now());
    std::shared_ptr<login_ticket> ticket;
    if (d.what == login_throttle::decision::check)
        ticket = std::make_shared<login_ticket>(throttle_, d.ticket);
    if (d.throttled) host_metrics::add(metrics_.logins_throttled);
    if (d.wait.count() <= 0 && ticket) return execute(conn, request, a, ticket);

    // Answered later: the connection's later requests wait behind this one,
    // on the delay line rather than on a worker thread.
    conn->queue->hold();
    std::weak_ptr<client_conn> weak = conn;
    auto later = [this, weak, request = std::move(request), a, ticket, user,
                  wait = d.wait]() mutable {
        const auto held = weak.lock();
        if (!held) return;
        held->queue->resume(
            [this, weak, request = std::move(request), a, ticket, user, wait]() mutable {
                const auto c = weak.lock();
                if (!c || stopping_.load()) return;
                if (ticket)
                    execute(c, request, a, ticket);
                else
                    refuse_throttled(c, user, wait);
            });
    };
    if (!delays_.post_after(d.wait, std::move(later))) conn->queue->resume([] {});
}

void client_hub::refuse_throttled(const std::shared_ptr<client_conn>& conn, const std::string& user,
                                  std::chrono::milliseconds retry) {
    host_metrics::add(metrics_.logins_total);
    host_metrics::add(metrics_.login_failures_total);
    host_metrics::add(metrics_.logins_refused_throttled);
    HOST_LOG_INFO("client %u login as '%s' refused (%s, %s): too many failed logins",
                  conn->channel->id(), loggable(user).c_str(), transport_name(conn->kind),
                  conn->peer.c_str());
    const long long seconds = (retry.count() + 999) / 1000;
    write_reply(
        conn, session::error_reply("too many failed logins from this client or for this user; try "
                                   "again in " +
                                   std::to_string(seconds) + " s"));
}

void client_hub::execute(const std::shared_ptr<client_conn>& conn, nlohmann::json& request,
                         const admission& a, const std::shared_ptr<login_ticket>& ticket) {
    int sid_before = 0;
    std::string user_before;
    bool was_authenticated = false;
    {
        cp::lock_guard lock(conn->mutex);
        if (conn->closed) return;
        conn->executing = true;
        sid_before = conn->session.sid();
        user_before = conn->session.user();
        was_authenticated = conn->session.authenticated();
    }
    const std::string claimed = a.kind == request_kind::login ? claimed_user(request) : "";

    const bool management_call =
        a.kind != request_kind::malformed && !is_subscription_method(request);
    nlohmann::json reply;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        reply = plugin_.execute(&server_tag_, conn->channel, request);
    } catch (const std::exception& e) {
        HOST_LOG_ERROR("client %u: the plug-in failed on a request: %s", conn->channel->id(),
                       e.what());
        reply = session::error_reply("internal error");
    }
    if (management_call) {
        metrics_.mgmt_latency.observe(std::chrono::steady_clock::now() - t0);
        host_metrics::add(metrics_.mgmt_calls_total);
        if (is_failure(reply)) host_metrics::add(metrics_.mgmt_failures_total);
    }
    // The plug-in passes on whatever the management API call left, which is
    // nothing at all when the service could not be reached. A client gets
    // the common error reply instead of a bare null.
    const bool answered = !reply.is_null();
    if (!answered) reply = session::error_reply(kNoAnswer);

    cp::unique_lock lock(conn->mutex);
    const settlement s = conn->session.settle(a.kind, reply);
    conn->executing = false;
    const bool closed = conn->closed;
    const int sid = conn->session.sid();
    const std::string user = conn->session.user();
    const bool authenticated = conn->session.authenticated();
    lock.unlock();

    const char* kind = transport_name(conn->kind);
    const unsigned id = conn->channel->id();
    if (a.kind == request_kind::login) {
        host_metrics::add(metrics_.logins_total);
        const bool opened = authenticated && answered && reply.is_object() &&
                            !reply.contains("error") && reply.contains("data");
        if (opened) {
            if (ticket) ticket->settle(login_throttle::outcome::success);
            HOST_LOG_INFO("client %u logged in as '%s' (%s, %s)", id, loggable(user).c_str(), kind,
                          conn->peer.c_str());
            // The session this login replaced is of no more use to anyone.
            if (was_authenticated && sid_before != sid)
                end_session(conn, sid_before, user_before, "a new login replaced it");
        } else {
            if (ticket)
                ticket->settle(answered ? login_throttle::outcome::failure
                                        : login_throttle::outcome::no_verdict);
            host_metrics::add(metrics_.login_failures_total);
            HOST_LOG_INFO("client %u login as '%s' failed (%s, %s): %s", id,
                          loggable(claimed).c_str(), kind, conn->peer.c_str(),
                          error_message(reply).c_str());
        }
    } else if (a.kind == request_kind::logout && s.session_changed) {
        host_metrics::add(metrics_.logouts_total);
        HOST_LOG_INFO("client %u logged out as '%s' (%s, %s)", id, loggable(user_before).c_str(),
                      kind, conn->peer.c_str());
    }
    // A subscription made for a session that has ended (or a channel that
    // closed while its subscription was being executed) must not stay.
    if (s.end_subscription || closed) plugin_.remove_channel(conn->channel);
    log_request_outcome(conn->kind, conn->channel->id(), request, reply);
    log_change(conn->kind, conn->channel->id(), user, request, reply);
    if (closed) {
        // closed() left the session to this request, which may have opened it.
        if (authenticated) end_session(conn, sid, user, "its connection closed");
        return;
    }
    write_reply(conn, reply);
}

}  // namespace webconfigd
