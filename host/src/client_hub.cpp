// The hub's connection table: a connection opened (who is on the other
// end), its requests queued, its replies written, the connection closed
// (its channel out of the plug-in's registry, its session left to end).
// What happens to a request once its turn comes is in client_requests.cpp.

#include "client_hub.h"

#include <vector>

#include "channel_loop.h"
#include "log.h"
#include "unix_socket.h"

namespace webconfigd {

namespace {
// Who is on the other end of a new connection: for the log, and the key of
// its failed logins (a UNIX client's uid).
void identify(client_conn& conn) {
    if (conn.kind == transport::unix_socket) {
        const auto peer = cp::unix_peer_of(conn.channel->fd());
        conn.peer = cp::unix_peer_name(peer);
        if (peer) conn.throttle_key = "uid " + std::to_string(peer->uid);
        return;
    }
    // Every TCP and WebSocket client comes from a loopback address: the
    // address tells nobody apart, so its failures count only against the
    // user names (and the pace of all checks).
    conn.peer = conn.channel->peeraddr();
}

}  // namespace

client_hub::client_hub(iplugin& plugin, worker_pool& pool, host_metrics& metrics, options opts)
    : plugin_(plugin),
      pool_(pool),
      metrics_(metrics),
      opts_(opts),
      server_tag_(this),
      throttle_(opts.throttle) {}

std::string client_hub::frame(const nlohmann::json& reply) {
    std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.append(client_stream::kDelimiter, client_stream::kDelimiterSize);
    return text;
}

std::shared_ptr<client_conn> client_hub::open(const std::shared_ptr<hv::SocketChannel>& channel,
                                              transport kind) {
    auto conn = std::make_shared<client_conn>();
    conn->channel = channel;
    conn->kind = kind;
    conn->queue = std::make_shared<serial_queue>(pool_, opts_.max_pending);
    identify(*conn);
    connected_.fetch_add(1, std::memory_order_relaxed);
    metrics_.connected[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    host_metrics::add(metrics_.connections_total[static_cast<size_t>(kind)]);
    HOST_LOG_DEBUG("client %u connected (%s, %s)", channel->id(), transport_name(kind),
                   conn->peer.c_str());
    {
        cp::lock_guard lock(conns_mutex_);
        conns_[conn.get()] = conn;
    }
    return conn;
}

void client_hub::request(const std::shared_ptr<client_conn>& conn, std::string text) {
    if (stopping_.load()) return;
    host_metrics::add(metrics_.requests_total[static_cast<size_t>(conn->kind)]);
    std::weak_ptr<client_conn> weak = conn;
    const bool queued = conn->queue->push([this, weak, text = std::move(text)] {
        if (auto c = weak.lock()) handle(c, text);
    });
    if (!queued) {
        bool first = false;
        {
            cp::lock_guard lock(conn->mutex);
            if (conn->closed) return;
            first = !conn->overflowed;
            conn->overflowed = true;
        }
        host_metrics::add(metrics_.requests_overflow);
        // The rest of the read that overflowed comes here too before the
        // close has taken effect: one line and one close for all of it.
        if (!first) return;
        HOST_LOG_ERROR("client %u (%s, %s): more than %zu requests waiting; closing the connection",
                       conn->channel->id(), transport_name(conn->kind), conn->peer.c_str(),
                       opts_.max_pending);
        // Outside conn->mutex: on libhv a close on the loop thread runs the
        // close callbacks at once, and closed() takes that lock.
        conn->channel->close();
    }
}

void client_hub::reject(const std::shared_ptr<client_conn>& conn, const std::string& message) {
    write_reply(conn, session::error_reply(message));
}

void client_hub::oversize(const std::shared_ptr<client_conn>& conn) {
    host_metrics::add(metrics_.requests_oversize);
    HOST_LOG_ERROR("client %u (%s, %s): request over %zu bytes; closing the connection",
                   conn->channel->id(), transport_name(conn->kind), conn->peer.c_str(),
                   client_stream::kMaxRequestSize);
    reject(conn, "request too large (the limit is " +
                     std::to_string(client_stream::kMaxRequestSize) +
                     " bytes, delimiter included)");
}

void client_hub::closed(const std::shared_ptr<client_conn>& conn) {
    int sid = 0;
    std::string user;
    {
        cp::lock_guard lock(conn->mutex);
        if (conn->closed) return;
        conn->closed = true;
        // A request with the plug-in settles the session when it returns
        // and ends it then.
        if (!conn->executing && conn->session.authenticated()) {
            sid = conn->session.sid();
            user = conn->session.user();
        }
    }
    {
        cp::lock_guard lock(conns_mutex_);
        conns_.erase(conn.get());
    }
    conn->queue->close();
    plugin_.remove_channel(conn->channel);
    connected_.fetch_sub(1, std::memory_order_relaxed);
    metrics_.connected[static_cast<size_t>(conn->kind)].fetch_sub(1, std::memory_order_relaxed);
    HOST_LOG_DEBUG("client %u disconnected", conn->channel->id());
    if (!user.empty()) end_session(conn, sid, user, "its connection closed");
}

std::vector<std::shared_ptr<client_conn>> client_hub::open_conns() {
    std::vector<std::shared_ptr<client_conn>> out;
    cp::lock_guard lock(conns_mutex_);
    out.reserve(conns_.size());
    for (const auto& entry : conns_)
        if (auto c = entry.second.lock()) out.push_back(std::move(c));
    return out;
}

void client_hub::write_reply(const std::shared_ptr<client_conn>& conn,
                             const nlohmann::json& reply) {
    const std::string text = frame(reply);
    const size_t k = static_cast<size_t>(conn->kind);
    host_metrics::add(metrics_.replies_total[k]);
    host_metrics::add(metrics_.reply_bytes_total[k], text.size());
    channel_loop::write(conn->channel, text);
}

}  // namespace webconfigd
