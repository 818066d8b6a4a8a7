#pragma once
// Where an event goes on the broker:
//   <prefix>/<device-id>/events/<type>   every event, payload = its text
//   <prefix>/<device-id>/status          "online" / "offline", retained
//   <prefix>/<device-id>/console         the console's URL, retained (optional)
// <type> is the event's "type" member: an integer as written in decimal, a
// string as it is with '/', '+', '#' and control characters replaced by
// '_'. Text that is not a JSON object with such a "type" (an mgr-api
// message, say) goes to the type "untyped".
//
// Thread rules: pure functions.

#include <string>
#include <string_view>

namespace relay {

inline constexpr const char* kUntyped = "untyped";

// The type level of an event, and whether its text is one JSON document
// (which the JSON envelope then embeds as it is).
struct event_shape {
    std::string type_level;
    bool is_json = false;
};
event_shape classify_event(std::string_view event_text);

std::string event_type_level(std::string_view event_text);
std::string event_topic(const std::string& prefix, const std::string& device_id,
                        std::string_view event_text);
std::string status_topic(const std::string& prefix, const std::string& device_id);
// <prefix>/<device-id>/console: the device console's URL, retained.
std::string console_topic(const std::string& prefix, const std::string& device_id);

// "" when `prefix` may start a topic (levels without '+' and '#', not
// empty, no empty level), else what is wrong with it.
std::string check_prefix(const std::string& prefix);
// "" when `id` may be one topic level, else what is wrong with it.
std::string check_device_id(const std::string& id);

}  // namespace relay
