/*
 * Carries client requests to the plug-in and the answers back. request() puts a text on the
 * connection's serial queue; a worker then runs handle(), which parses it, asks the session to
 * admit it, calls the plug-in with the lock released, lets the session settle the result and
 * writes the reply. reject() and oversize() bypass that queue and write at once. The connection's
 * mutex guards its session and its closed flag, through which closed() and handle() make sure that
 * a late subscription is taken out of the registry.
 */
#include "client_hub.h"

#include <chrono>
#include <exception>

#include "log.h"

namespace webconfigd {

namespace {
// Call it only for a request that was not found malformed: at() and get_ref() throw when "method"
// is missing or is not a string.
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

// The plug-in, the pool and the metrics are held by reference and have to outlive the hub; the
// options are copied.
client_hub::client_hub(iplugin& plugin, worker_pool& pool, host_metrics& metrics, options opts)
    : plugin_(plugin), pool_(pool), metrics_(metrics), opts_(opts), server_tag_(this) {}

std::string client_hub::frame(const nlohmann::json& reply) {
    std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.append(kClientDelimiter, kClientDelimiterSize);
    return text;
}

std::shared_ptr<client_conn> client_hub::open(const std::shared_ptr<hv::SocketChannel>& channel,
                                              transport kind) {
    auto conn = std::make_shared<client_conn>();
    conn->channel = channel;
    conn->kind = kind;
    conn->queue = std::make_shared<serial_queue>(pool_, opts_.max_pending);
    // This count and the per-transport gauge go down again only in closed(), so each opened
    // connection needs that call.
    connected_.fetch_add(1, std::memory_order_relaxed);
    metrics_.connected[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    host_metrics::add(metrics_.connections_total[static_cast<size_t>(kind)]);
    HOST_LOG_DEBUG("client %u connected (%s, %s)", channel->id(), transport_name(kind),
                   channel->peeraddr().c_str());
    return conn;
}

void client_hub::request(const std::shared_ptr<client_conn>& conn, std::string text) {
    if (stopping_.load()) return;
    host_metrics::add(metrics_.requests_total[static_cast<size_t>(conn->kind)]);
    // The connection owns the queue and the queue owns its tasks; a strong pointer in a task would
    // keep a dropped connection alive through its own queue.
    std::weak_ptr<client_conn> weak = conn;
    const bool queued = conn->queue->push([this, weak, text = std::move(text)] {
        if (auto c = weak.lock()) handle(c, text);
    });
    if (!queued) {
        // closed() sets the flag before it closes the queue, so a push that fails on a connection
        // already marked closed is not counted as an overflow.
        std::lock_guard<std::mutex> lock(conn->mutex);
        if (conn->closed) return;
        host_metrics::add(metrics_.requests_overflow);
        HOST_LOG_ERROR("client %u: more than %zu requests waiting; closing the connection",
                       conn->channel->id(), opts_.max_pending);
        conn->channel->close();
    }
}

void client_hub::reject(const std::shared_ptr<client_conn>& conn, const std::string& message) {
    write_reply(conn, session::error_reply(message));
}

void client_hub::oversize(const std::shared_ptr<client_conn>& conn) {
    host_metrics::add(metrics_.requests_oversize);
    HOST_LOG_ERROR("client %u: request over %zu bytes; closing the connection", conn->channel->id(),
                   kMaxRequestSize);
    reject(conn, "request too large (the limit is 2097152 bytes, delimiter included)");
}

void client_hub::closed(const std::shared_ptr<client_conn>& conn) {
    {
        // The flag lets a second call return early, which keeps the gauges from being decremented
        // twice. The lock ends before the plug-in is called.
        std::lock_guard<std::mutex> lock(conn->mutex);
        if (conn->closed) return;
        conn->closed = true;
    }
    conn->queue->close();
    plugin_.remove_channel(conn->channel);
    connected_.fetch_sub(1, std::memory_order_relaxed);
    metrics_.connected[static_cast<size_t>(conn->kind)].fetch_sub(1, std::memory_order_relaxed);
    HOST_LOG_DEBUG("client %u disconnected", conn->channel->id());
}

void client_hub::handle(const std::shared_ptr<client_conn>& conn, const std::string& text) {
    if (stopping_.load()) return;
    nlohmann::json request;
    const std::string error = session::parse_request(text, request);
    if (!error.empty()) {
        host_metrics::add(metrics_.requests_unparsable);
        write_reply(conn, session::error_reply(error));
        return;
    }

    // The lock covers the session rules only. Held across execute, it would make closed() wait for
    // a slow plug-in call.
    std::unique_lock<std::mutex> lock(conn->mutex);
    if (conn->closed) return;
    const admission a = conn->session.admit(request);
    lock.unlock();
    if (!a.forward) {
        host_metrics::add(metrics_.requests_refused);
        HOST_LOG_DEBUG("client %u: refused (not logged in)", conn->channel->id());
        write_reply(conn, a.reply);
        return;
    }

    // The order of the two tests matters: is_subscription_method() would throw on a malformed
    // request.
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
    // Taken before a null reply is replaced below; a call that threw is timed and counted as well.
    if (management_call) {
        metrics_.mgmt_latency.observe(std::chrono::steady_clock::now() - t0);
        host_metrics::add(metrics_.mgmt_calls_total);
        if (is_failure(reply)) host_metrics::add(metrics_.mgmt_failures_total);
    }
    // The plug-in passes on whatever the management API call left, which is
    // nothing at all when the service could not be reached. A client gets
    // the common error reply instead of a bare null.
    if (reply.is_null()) reply = session::error_reply(kNoAnswer);

    // What is needed later is copied out under the lock, so logging and writing run without it. If
    // closed() comes after this point, its own remove_channel runs after execute and finds the
    // subscription.
    lock.lock();
    const settlement s = conn->session.settle(a.kind, reply);
    const bool closed = conn->closed;
    const int sid = conn->session.sid();
    const std::string user = conn->session.user();
    const bool authenticated = conn->session.authenticated();
    lock.unlock();

    if (a.kind == request_kind::login) {
        host_metrics::add(metrics_.logins_total);
        // A login that leaves an earlier session in place, unchanged and still authenticated,
        // matches neither branch: it is no new login in the log and no failure in the figures.
        if (s.session_changed && authenticated)
            HOST_LOG_INFO("client %u logged in as '%s' (session %d)", conn->channel->id(),
                          user.c_str(), sid);
        else if (!authenticated)
            host_metrics::add(metrics_.login_failures_total);
    } else if (a.kind == request_kind::logout && s.session_changed) {
        HOST_LOG_INFO("client %u logged out", conn->channel->id());
    }
    // A subscription made for a session that has ended (or a channel that
    // closed while its subscription was being executed) must not stay.
    if (s.end_subscription || closed) plugin_.remove_channel(conn->channel);
    if (!closed) write_reply(conn, reply);
}

void client_hub::write_reply(const std::shared_ptr<client_conn>& conn,
                             const nlohmann::json& reply) {
    const std::string text = frame(reply);
    const size_t k = static_cast<size_t>(conn->kind);
    // Counted before the write and whatever its result; the size includes the four delimiter
    // bytes. The daemon subtracts these totals from all channel writes to get the event figures.
    host_metrics::add(metrics_.replies_total[k]);
    host_metrics::add(metrics_.reply_bytes_total[k], text.size());
    conn->channel->write(text);
}

}  // namespace webconfigd
