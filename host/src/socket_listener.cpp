#include "socket_listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "unix_socket.h"

namespace webconfigd {

socket_listener::socket_listener(client_hub& hub, transport kind, int io_threads)
    : hub_(hub), kind_(kind) {
    server_.setThreadNum(io_threads);
    server_.onConnection = [this](const hv::SocketChannelPtr& ch) { on_connection(ch); };
    server_.onMessage = [this](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
        on_message(ch, buf);
    };
}

socket_listener::~socket_listener() {
    // mutex_ and conns_ are declared after server_ and so are destroyed before it; the server has
    // to be stopped here, while its callbacks can still use them.
    stop();
}

bool socket_listener::listen_unix(const std::string& path, std::string& error) {
    if (path.size() > cp::kUnixPathMax) {
        error = "socket path too long (at most " + std::to_string(cp::kUnixPathMax) +
                " bytes): " + path;
        return false;
    }
    switch (cp::clear_stale_unix_socket(path)) {
        case cp::stale_socket::not_a_socket:
            error = path + " exists and is not a socket; remove it or choose another --socket";
            return false;
        case cp::stale_socket::in_use:
            error = path + " is in use by another running daemon";
            return false;
        default:  // free now, or bind says why not
            break;
    }
    if (server_.createsocket(-1, path.c_str()) < 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno) +
                " (does the directory exist and is it writable?)";
        return false;
    }
    unix_path_ = path;
    return true;
}

bool socket_listener::listen_tcp(int port, std::string& error) {
    if (server_.createsocket(port, "127.0.0.1") < 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void socket_listener::start() {
    if (started_) return;
    started_ = true;
    server_.start(true);
}

void socket_listener::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (started_)
        server_.stop(true);
    else
        server_.closesocket();
    std::map<uint32_t, std::shared_ptr<conn_state>> rest;
    {
        cp::lock_guard lock(mutex_);
        rest.swap(conns_);
    }
    for (auto& entry : rest) hub_.closed(entry.second->conn);
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void socket_listener::on_connection(const hv::SocketChannelPtr& channel) {
    if (channel->isConnected()) {
        auto st = std::make_shared<conn_state>();
        st->conn = hub_.open(channel, kind_);
        cp::lock_guard lock(mutex_);
        conns_[channel->id()] = std::move(st);
        return;
    }
    std::shared_ptr<conn_state> st;
    {
        cp::lock_guard lock(mutex_);
        auto it = conns_.find(channel->id());
        if (it == conns_.end()) return;
        st = std::move(it->second);
        conns_.erase(it);
    }
    hub_.closed(st->conn);
}

void socket_listener::on_message(const hv::SocketChannelPtr& channel, hv::Buffer* buf) {
    std::shared_ptr<conn_state> st;
    {
        cp::lock_guard lock(mutex_);
        auto it = conns_.find(channel->id());
        if (it == conns_.end()) return;
        st = it->second;
    }
    if (st->failed) return;
    const bool ok =
        st->splitter.feed(static_cast<const char*>(buf->data()), buf->size(),
                          [&](std::string text) { hub_.request(st->conn, std::move(text)); });
    if (!ok) {
        st->failed = true;
        hub_.oversize(st->conn);
        // Through the connection's own reference: on libhv a close made
        // inside this callback (a full queue in hub_.request) has already
        // removed the server's, which `channel` refers to.
        st->conn->channel->close();
    }
}

}  // namespace webconfigd
