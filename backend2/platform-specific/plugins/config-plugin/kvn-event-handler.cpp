// event_server: a publisher socket that greets and hands reads on.

#include "kvn-event-handler.h"

#include <cassert>

#include "unix_socket.h"
#include "web_log.h"

event_server::event_server(std::shared_ptr<hv::EventLoop> loop)
    : hv::TcpServerTmpl<hv::SocketChannel>(std::move(loop)) {
    setThreadNum(0);
    onConnection = [](const std::shared_ptr<hv::SocketChannel>& channel) {
        if (channel->isConnected()) {
            WEB_LOG_DEBUG("publisher connected");
            (void)channel->write(kPublisherGreeting, sizeof kPublisherGreeting - 1);
        } else {
            WEB_LOG_DEBUG("publisher disconnected");
        }
    };
}

event_server::~event_server() = default;

bool event_server::create_uds_socket(const std::string& path) {
    assert(!path.empty());
    if (path.size() > cp::kUnixPathMax) {
        WEB_LOG_ERROR("socket path too long for a UNIX socket (%zu bytes, at most %zu): %s",
                      path.size(), cp::kUnixPathMax, path.c_str());
        return false;
    }
    return createsocket(-1, path.c_str()) >= 0;
}
