// The client event stream: every event is its JSON text followed by the
// client delimiter.

#include <algorithm>

#include "config-plugin.h"

event_library::chunk config_plugin::make_chunk(const std::string& text) const {
    const size_t delimiter_bytes =
        std::min<size_t>(client_unpack_setting.delimiter_bytes, PACKAGE_MAX_DELIMITER_BYTES);
    return event_library::make_chunk(text, client_unpack_setting.delimiter, delimiter_bytes);
}

void config_plugin::send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                                    const event_library::chunk& chunk) {
    if (channel) event_library::write_chunk(channel, chunk);
}

void config_plugin::send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                                    nlohmann::json message) {
    const std::string* text = message.get_ptr<const std::string*>();
    if (!text || !channel) return;
    send_to_channel(channel, make_chunk(*text));
}
