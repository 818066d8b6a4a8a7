// The client event stream: every event is its JSON text followed by the
// client delimiter.

#include <algorithm>

#include "config-plugin.h"

void config_plugin::send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                                    nlohmann::json message) {
    const std::string* text = message.get_ptr<const std::string*>();
    if (!text || !channel) return;
    const size_t delimiter_bytes =
        std::min<size_t>(client_unpack_setting.delimiter_bytes, PACKAGE_MAX_DELIMITER_BYTES);
    // One frame buffer per thread, reused: a walk writes one event to many
    // channels, and no allocation need be paid per channel for it.
    thread_local std::string frame;
    frame.assign(*text);
    frame.append(reinterpret_cast<const char*>(client_unpack_setting.delimiter), delimiter_bytes);
    // Text and delimiter in one write, so that no other writer's bytes can
    // come between them. A closed channel writes nothing (-1), quietly.
    (void)channel->write(frame);
}
