#pragma once
// Publishing to the plug-in's three local event sockets, as the device's
// own publishers do: for tests, the demo and for debugging a device.
//
//   alarm socket   "/var/sockets/vorn_webs_alarm.sock": JSON text and a NUL
//   maep socket    "/var/sockets/maep_webs.sock": one binary message record
//   mgr-api socket "/var/sockets/mgr_api_ws.sock": text and one terminator
//                  byte; the text names its session id in "sid" (-1: all)
//
// Paths are resolved under CONFIG_PLUGIN_ROOT (see device_paths.h). Each
// call connects, waits for the server's greeting "1234" (so that a socket
// nobody serves is reported, not silently fed), writes the message in one
// piece and closes.
//
// Thread rules: any thread; no state between calls.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace publish {

// The result of one call: ok, or what failed and where.
struct outcome {
    bool ok = false;
    std::string error;
};

struct options {
    // How long to wait for the connection's greeting.
    std::chrono::milliseconds greeting_timeout{2000};
};

// An alarm socket message: `text` followed by its NUL. A text holding a
// NUL byte is refused (the server would cut it in two).
outcome publish_alarm(const std::string& text, const options& opts = {});

// A maep message record, written whole.
outcome publish_maep(const std::vector<uint8_t>& record, const options& opts = {});

// An mgr-api socket message: `text` followed by one terminator byte.
outcome publish_mgr_api(const std::string& text, const options& opts = {});

// A maep record of a configuration-manager command (no payload).
std::vector<uint8_t> maep_command_record(uint16_t command);

// A maep record of an alarm (command 8216) with these fields. An ap_id of
// 64 bytes or more fills its field without a NUL (longer ones are cut).
std::vector<uint8_t> maep_alarm_record(uint32_t alarm_code, int32_t time_before_reload,
                                       const std::string& ap_id, const std::string& message_text);

// The text of an mgr-api message for session `sid` (-1: every subscriber):
// `body`, a JSON object, with its "sid" set. Throws std::invalid_argument
// when `body` is not an object.
std::string mgr_api_text(int sid, nlohmann::json body = nlohmann::json::object());

}  // namespace publish
