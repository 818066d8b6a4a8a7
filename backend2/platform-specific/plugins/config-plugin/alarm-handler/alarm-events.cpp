// Event text of alarm records and of whole maep message records.
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "json_depth.h"
#include "utf8.h"

namespace alarm_events {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// One complete JSON document, no comments; nullopt on any failure.
std::optional<json> parse_document(const std::string& text) {
    // Too deep to serialise safely: treated as text that is not JSON.
    if (!json_depth_within(text)) return std::nullopt;
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The entry of a progress alarm (tech-support download or traffic dump).
// False when message_text is not JSON: no entry is added.
bool add_progress_entry(json& info, const std::string& name, const std::string& message_text,
                        const char* key, const char* started, const char* success) {
    std::optional<json> message = parse_document(message_text);
    if (!message) return false;
    const char* word = contains(name, "STARTED")   ? started
                       : contains(name, "SUCCESS") ? success
                                                   : "error";
    info.push_back({{"key", key}, {"data", {{"type", word}, {"message", std::move(*message)}}}});
    return true;
}

std::string read_text(const char* begin, size_t max) {
    const void* nul = std::memchr(begin, '\0', max);
    return std::string(begin, nul ? static_cast<const char*>(nul) - begin : max);
}

uint16_t read_command(const void* data) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

bool read_alarm(const void* data, size_t len, alarm_fields* out) {
    if (data == nullptr || len < kAlarmFixedSize) return false;
    const char* bytes = static_cast<const char*>(data);
    std::memcpy(&out->alarm_code, bytes + offsetof(alarm_s, alarm_code), sizeof out->alarm_code);
    std::memcpy(&out->time_before_reload, bytes + offsetof(alarm_s, time_before_reload),
                sizeof out->time_before_reload);
    out->ap_id = read_text(bytes + offsetof(alarm_s, ap_id), kApIdSize);
    out->message_text = read_text(bytes + kAlarmFixedSize, len - kAlarmFixedSize);
    return true;
}

std::optional<std::string> alarm_event_text(const std::string& name, const alarm_fields& alarm) {
    try {
        const std::string& text = alarm.message_text;
        json info = json::array();
        bool reload_step = true;
        if (contains(name, "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD") && !text.empty()) {
            add_progress_entry(info, name, text, "ap-troubleshooting", "started", "success");
            reload_step = false;
        } else if (contains(name, "ALARM_WLC_TRAFFIC_DUMP") && !text.empty()) {
            add_progress_entry(info, name, text, "ap-traffic-dump", "progress", "result");
            reload_step = false;
        } else if (contains(name, "ALARM_WLC_AP")) {
            // An identifier that is not UTF-8 cannot be serialised: the event
            // goes out without it.
            if (!alarm.ap_id.empty() && valid_utf8(alarm.ap_id))
                info.push_back({{"key", "access-points"}, {"id", alarm.ap_id}});
            if (!text.empty()) {
                std::optional<json> message = parse_document(text);
                if (!message) {
                    reload_step = false;
                } else if (message->is_object() && message->contains("client_mac")) {
                    info.push_back({{"key", "clients"}, {"id", (*message)["client_mac"]}});
                }
            }
        }
        if (reload_step && contains(name, "ALARM_ENVMON_SHUTDOWN_TIMER")) {
            info.push_back({{"key", "system-reload"},
                            {"data", {{"time_before_reload", alarm.time_before_reload}}}});
        }
        const json event = {{"type", alarm.alarm_code}, {"name", name}, {"info", std::move(info)}};
        return event.dump();
    } catch (const std::exception&) {
        // Only a name that is not UTF-8 gets here: there is no event to send.
        return std::nullopt;
    }
}

std::optional<std::string> alarm_record_text(const void* data, size_t len) {
    alarm_fields fields;
    if (!read_alarm(data, len, &fields)) return std::nullopt;
    // The routine returns a text for every code; it is copied at once.
    const std::string name = alarm_code_stringize(&fields.alarm_code);
    return alarm_event_text(name, fields);
}

std::optional<std::string> command_text(int command, const void* payload, size_t len) {
    switch (command) {
        case kCmdCfgmgrApplied:
        case kCmdCfgmgrRestore:
        case kCmdCfgmgrRollback:
        case kCmdCfgmgrConfirm:
            return cfgmgr2jsonString(command);
        case kCmdAlarm:
            return alarm_record_text(payload, len);
        default:
            return std::string();
    }
}

std::string message_record_text(const void* data, size_t len) {
    if (data == nullptr || len < offsetof(message_s, header)) return {};
    const bool has_payload = len >= kMessageHeaderSize;
    const void* payload =
        has_payload ? static_cast<const uint8_t*>(data) + kMessageHeaderSize : nullptr;
    return command_text(read_command(data), payload, has_payload ? len - kMessageHeaderSize : 0)
        .value_or(std::string());
}

}  // namespace alarm_events

std::string alarm2jsonString(const alarm_s* alarm) {
    if (alarm == nullptr) return {};
    // The record's own extent: the fixed part and message_text with its NUL.
    const size_t len = kAlarmFixedSize + std::strlen(alarm->message_text) + 1;
    return alarm_events::alarm_record_text(alarm, len).value_or(std::string());
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"  // C++ callers only; see the header
#endif
extern "C" std::string event2jsonString(message_s* message) {
    if (message == nullptr) return {};
    const int command = (message->command[0] << 8) | message->command[1];
    if (command != kCmdAlarm) return alarm_events::message_record_text(message, kMessageHeaderSize);
    return alarm2jsonString(reinterpret_cast<const alarm_s*>(message->payload));
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
