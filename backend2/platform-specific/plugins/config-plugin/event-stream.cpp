// The client event stream: every event is its JSON text followed by the
// client delimiter.

#include <algorithm>

#include "config-plugin.h"

event_library::frame config_plugin::make_frame(const std::string& text) const {
    const size_t delimiter_bytes =
        std::min<size_t>(client_unpack_setting.delimiter_bytes, PACKAGE_MAX_DELIMITER_BYTES);
    return event_library::make_frame(text, client_unpack_setting.delimiter, delimiter_bytes);
}

void config_plugin::send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                                    const event_library::frame& frame) {
    if (channel) event_library::write_frame(channel, frame);
}

void config_plugin::send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                                    nlohmann::json message) {
    const std::string* text = message.get_ptr<const std::string*>();
    if (!text || !channel) return;
    send_to_channel(channel, make_frame(*text));
}
