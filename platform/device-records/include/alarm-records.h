#pragma once
// Binary records of the device: the message record of the maep socket and
// the alarm record carried by command 8216. Header only: the plug-in, the
// device simulator and the tools build and read the same bytes.
//
// Integers of alarm_s are in the device's own byte order (little-endian on
// the target); the command of message_s is big-endian.
//
// Thread rules: any thread; no state.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Command codes.
inline constexpr int kCmdCfgmgrApplied = 4852;
inline constexpr int kCmdCfgmgrRestore = 4858;
inline constexpr int kCmdCfgmgrRollback = 4859;
inline constexpr int kCmdCfgmgrConfirm = 4860;
inline constexpr int kCmdAlarm = 8216;

// Binary message record as it arrives on the maep socket.
struct message_s {
    uint8_t command[2];  // command code, big-endian
    uint8_t header[50];  // further header fields, not read here
    uint8_t payload[];   // for command 8216 an alarm_s
};

// Alarm record (integers little-endian, as on the target).
struct alarm_s {
    uint32_t alarm_code;
    uint8_t reserved1[20];
    int32_t time_before_reload;
    uint8_t reserved2[28];
    char ap_id[64];       // NUL-terminated unless it fills the field
    char message_text[];  // NUL-terminated JSON text
};

// Sizes of the fixed parts.
inline constexpr size_t kMessageHeaderSize = 52;  // command + header
inline constexpr size_t kAlarmFixedSize = 120;    // alarm_s up to message_text
inline constexpr size_t kApIdSize = 64;

static_assert(offsetof(message_s, command) == 0, "message_s.command at 0");
static_assert(offsetof(message_s, header) == 2, "message_s.header at 2");
static_assert(offsetof(message_s, payload) == kMessageHeaderSize, "message_s.payload at 52");
static_assert(sizeof(message_s) == kMessageHeaderSize, "message_s fixed part is 52 bytes");
static_assert(offsetof(alarm_s, alarm_code) == 0, "alarm_s.alarm_code at 0");
static_assert(offsetof(alarm_s, time_before_reload) == 24, "alarm_s.time_before_reload at 24");
static_assert(offsetof(alarm_s, ap_id) == 56, "alarm_s.ap_id at 56");
static_assert(sizeof(alarm_s::ap_id) == kApIdSize, "alarm_s.ap_id is 64 bytes");
static_assert(offsetof(alarm_s, message_text) == kAlarmFixedSize, "alarm_s.message_text at 120");
static_assert(sizeof(alarm_s) == kAlarmFixedSize, "alarm_s fixed part is 120 bytes");

namespace records {

// An alarm record: the fixed part, then `message_text` and its NUL.
// An `ap_id` of 64 bytes or more fills the field without a NUL (longer ones
// are cut to 64 bytes).
inline std::vector<uint8_t> build_alarm(uint32_t alarm_code, int32_t time_before_reload,
                                        const std::string& ap_id, const std::string& message_text) {
    std::vector<uint8_t> out(kAlarmFixedSize + message_text.size() + 1, 0);
    std::memcpy(out.data() + offsetof(alarm_s, alarm_code), &alarm_code, sizeof alarm_code);
    std::memcpy(out.data() + offsetof(alarm_s, time_before_reload), &time_before_reload,
                sizeof time_before_reload);
    std::memcpy(out.data() + offsetof(alarm_s, ap_id), ap_id.data(),
                ap_id.size() < kApIdSize ? ap_id.size() : kApIdSize);
    std::memcpy(out.data() + kAlarmFixedSize, message_text.data(), message_text.size());
    return out;
}

// A message record: the command (big-endian), 50 zero header bytes, then
// `payload`.
inline std::vector<uint8_t> build_message(uint16_t command, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(kMessageHeaderSize, 0);
    out[0] = static_cast<uint8_t>(command >> 8);
    out[1] = static_cast<uint8_t>(command & 0xFF);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace records
