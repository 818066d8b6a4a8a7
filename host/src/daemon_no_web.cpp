// webconfigd built on libhv: it serves the plug-in's clients on the UNIX
// socket and the loopback TCP port only. The HTTP/WebSocket side is built on
// the project's own event layer (daemon_web.cpp); asked for (or on by
// default), it is reported once and left out, and the ready file says http=-1.

#include "daemon.h"
#include "log.h"

namespace webconfigd {

void daemon::web_deleter::operator()(http_server* /*server*/) const {}

bool daemon::listen_web(std::string& /*error*/) {
    HOST_LOG_INFO(
        "HTTP %s:%d not served: this webconfigd is built on libhv and serves the socket "
        "clients only (HTTP and WebSocket: the default build)",
        opts_.http_address.c_str(), static_cast<int>(opts_.http_port));
    return true;
}

void daemon::serve_web() {}

void daemon::arm_output_ceiling() {}

void daemon::disarm_output_ceiling() {}

void daemon::stop_web() {}

int daemon::http_port() const {
    return -1;
}

std::string daemon::metrics_text() const {
    return {};
}

}  // namespace webconfigd
