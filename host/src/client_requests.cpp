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
#include "client_login.h"
#include "log.h"
#include "request_log.h"
#include "session_journal.h"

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
}  // namespace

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
    session_journal* journal = opts_.journal;
    const bool posted = pool_.post([this, channel, kind, peer, sid, user, why, done, journal] {
        nlohmann::json request = {{"method", session::kLogoutMethod},
                                  {"args", {{"user", {{"sid", sid}, {"name", user}}}}}};
        nlohmann::json reply;
        try {
            reply = plugin_.execute(&server_tag_, channel, request);
        } catch (const std::exception& e) {
            reply = session::error_reply(std::string("the plug-in failed: ") + e.what());
        }
        host_metrics::add(metrics_.sessions_ended);
        if (journal) journal->ended(sid);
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
        nlohmann::json reply = a.reply;
        session::echo_id(a, reply);
        write_reply(conn, reply);
        return;
    }
    if (a.kind != request_kind::login) return execute(conn, request, a, nullptr);

    login(conn, std::move(request), a);
}

void client_hub::execute(const std::shared_ptr<client_conn>& conn, nlohmann::json& request,
                         const admission& a, const std::shared_ptr<login_attempt>& attempt) {
    executed r;
    {
        cp::lock_guard lock(conn->mutex);
        if (conn->closed) return;
        conn->executing = true;
        r.before = session_state::of(conn->session);
    }
    call_plugin(conn, request, a.kind, r);
    {
        cp::lock_guard lock(conn->mutex);
        r.settled = conn->session.settle(a.kind, r.reply);
        conn->executing = false;
        r.closed = conn->closed;
        r.after = session_state::of(conn->session);
    }
    audit_session(conn, a.kind, r, attempt);
    // A subscription made for a session that has ended (or a channel that
    // closed while its subscription was being executed) must not stay.
    if (r.settled.end_subscription || r.closed) plugin_.remove_channel(conn->channel);
    // A login has its own line (finish_login).
    if (a.kind != request_kind::login)
        log_request_outcome(conn->kind, conn->channel->id(), request, r.reply);
    log_change(conn->kind, conn->channel->id(), r.after.user, request, r.reply);
    if (r.closed) {
        // closed() left the session to this request, which may have opened it.
        if (r.after.authenticated)
            end_session(conn, r.after.sid, r.after.user, "its connection closed");
        return;
    }
    session::echo_id(a, r.reply);
    write_reply(conn, r.reply);
}

void client_hub::call_plugin(const std::shared_ptr<client_conn>& conn, nlohmann::json& request,
                             request_kind kind, executed& r) {
    const bool management_call =
        kind != request_kind::malformed && !is_subscription_method(request);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        r.reply = plugin_.execute(&server_tag_, conn->channel, request);
    } catch (const std::exception& e) {
        HOST_LOG_ERROR("client %u: the plug-in failed on a request: %s", conn->channel->id(),
                       e.what());
        r.reply = session::error_reply("internal error");
    }
    if (management_call) {
        metrics_.mgmt_latency.observe(std::chrono::steady_clock::now() - t0);
        host_metrics::add(metrics_.mgmt_calls_total);
        if (is_failure(r.reply)) host_metrics::add(metrics_.mgmt_failures_total);
    }
    // The plug-in passes on whatever the management API call left, which is
    // nothing at all when the service could not be reached. A client gets
    // the common error reply instead of a bare null.
    r.answered = !r.reply.is_null();
    if (!r.answered) r.reply = session::error_reply(kNoAnswer);
}

void client_hub::audit_session(const std::shared_ptr<client_conn>& conn, request_kind kind,
                               executed& r, const std::shared_ptr<login_attempt>& attempt) {
    if (kind == request_kind::login) {
        const bool opened = r.after.authenticated && r.answered && r.reply.is_object() &&
                            !r.reply.contains("error") && r.reply.contains("data");
        finish_login(conn, attempt.get(), r.reply, r.answered, opened, r.after.user);
        // Listed before the client learns of it (see session_journal.h).
        if (opened && opts_.journal) opts_.journal->opened(r.after.sid, r.after.user);
        // The session this login replaced is of no more use to anyone.
        if (opened && r.before.authenticated && r.before.sid != r.after.sid)
            end_session(conn, r.before.sid, r.before.user, "a new login replaced it");
    } else if (kind == request_kind::logout && r.settled.session_changed) {
        host_metrics::add(metrics_.logouts_total);
        if (opts_.journal) opts_.journal->ended(r.before.sid);
        HOST_LOG_INFO("client %u logged out as '%s' (%s, %s)", conn->channel->id(),
                      loggable(r.before.user).c_str(), transport_name(conn->kind),
                      conn->peer.c_str());
    }
}

}  // namespace webconfigd
