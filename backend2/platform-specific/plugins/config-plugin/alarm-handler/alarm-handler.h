#pragma once
// The alarm bridge: joins the IPC bus as peer 60 and turns configuration-
// manager notifications and alarms into event text for the alarm socket;
// and the converters of those messages into event text.
//
// Thread rules: alarm_handler_server runs on its own thread (the bridge);
// stop_alarm_handler_server: any thread; send_message_to_config_plugin and
// config_plugin_socket: bridge thread only; the converters: any thread, no
// state, no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "alarm-records.h"

// Configuration-manager notifications: name and state word by command.
// Read-only after load.
extern const std::map<int, std::string> cfgmgr_event_names;
extern const std::map<int, std::string> cfgmgr_event_states;

// The event text of one of the four configuration-manager commands.
// Callers dispatch on the code first; another code gives the empty text.
std::string cfgmgr2jsonString(int command);

// The event text of an alarm record. `ap_id` is read up to its NUL or its
// 64 bytes, `message_text` up to its NUL. Never throws; the empty text when
// no event can be made (see alarm_events::alarm_event_text).
std::string alarm2jsonString(const alarm_s* alarm);

// True while the bridge runs: raised by config_plugin::init before it starts
// the bridge thread, cleared by stop_alarm_handler_server. Any thread.
extern std::atomic<bool> alarm_handler_running;
// The bridge's connection to the alarm socket, -1 when none; closed when the
// bridge ends. Bridge thread only.
extern int config_plugin_socket;

// Writes `text` and its NUL to the alarm socket, connecting first when
// needed. Failures are logged. Bridge thread only.
void send_message_to_config_plugin(const std::string& text);

// std::string results are fine here: both sides of these calls are C++ and
// the symbols are unmangled only so that they can be looked up by name.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
// The event text of a whole message record, by its big-endian command:
// 4852/4858/4859/4860 and 8216 convert, anything else gives the empty text.
// The record is read up to the NUL of its message_text; readers that know
// the length of what they received use alarm_events::message_record_text.
std::string event2jsonString(message_s* message);
// Body of the bridge thread.
void alarm_handler_server();
// Clears alarm_handler_running; returns at once. Any thread.
void stop_alarm_handler_server();
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Length-aware converters: nothing past the given bytes is read.
namespace alarm_events {

// The fields of an alarm record that an event uses.
struct alarm_fields {
    uint32_t alarm_code = 0;
    int32_t time_before_reload = 0;
    std::string ap_id;         // up to its NUL, at most 64 bytes
    std::string message_text;  // up to its NUL or the end of the record
};

// Reads the fields from `len` bytes at `data`. False, with `out` untouched,
// when `len` is shorter than the fixed part of the record (120 bytes).
bool read_alarm(const void* data, size_t len, alarm_fields* out);

// The event of an alarm named `name`. An ap_id that is not valid UTF-8
// leaves out the "access-points" entry; nullopt when the event still cannot
// be serialised (a name that is not valid UTF-8). Never throws.
std::optional<std::string> alarm_event_text(const std::string& name, const alarm_fields& alarm);

// alarm2jsonString of `len` bytes: nullopt for a record shorter than its
// fixed part, or as alarm_event_text.
std::optional<std::string> alarm_record_text(const void* data, size_t len);

// The event text of a command and its payload of `len` bytes: the
// configuration-manager event for 4852/4858/4859/4860, the alarm event for
// 8216 (nullopt when the record gives none), the empty text for any other.
std::optional<std::string> command_text(int command, const void* payload, size_t len);

// event2jsonString of `len` bytes: the empty text for a record shorter than
// its command, an alarm record shorter than its fixed part, or a command
// outside the table.
std::string message_record_text(const void* data, size_t len);

}  // namespace alarm_events
