// webconfigd's WebSocket path: the device of the plug-in column with HTTP on
// a free loopback port; N clients log in and subscribe on /ws, one request
// per text message, and receive one event per message. The publisher is the
// plug-in column's: NUL-terminated alarm texts on the alarm socket.

#include "fanout.h"

namespace fanout {

namespace {

std::unique_ptr<subscriber> client(int port, const std::string& password, std::string& error) {
    auto s = std::make_unique<subscriber>();
    s->kind = framing::websocket;
    s->fd = ws_connect(port, "/ws", s->pending, error);
    if (s->fd < 0 || !login_and_subscribe(*s, password, error)) return nullptr;
    return s;
}

}  // namespace

std::vector<run_result> run_websocket(const run_params& flood, const run_params& paced,
                                      const plugin_setup& setup) {
    return run_device_column("websocket", true, flood, paced, setup,
                             [&](const device& dev, std::string& e) {
                                 return client(dev.http_port, setup.password, e);
                             });
}

}  // namespace fanout
