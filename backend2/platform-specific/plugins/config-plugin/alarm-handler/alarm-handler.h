#pragma once
// The alarm bridge: joins the IPC bus as peer 60 and turns configuration-
// manager notifications and alarms into event text for the alarm socket;
// and the converters of those messages into event text.
//
// Thread rules: alarm_handler_server runs on its own thread (the bridge);
// stop_alarm_handler_server: any thread; the converters: any thread, no state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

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
    char ap_id[64];         // NUL-terminated unless it fills the field
    char message_text[];    // NUL-terminated JSON text
};

// Configuration-manager notifications: name and state word by command.
extern const std::map<int, std::string> cfgmgr_event_names;
extern const std::map<int, std::string> cfgmgr_event_states;

std::string cfgmgr2jsonString(int command);
std::string alarm2jsonString(const alarm_s* alarm);

extern std::atomic<bool> alarm_handler_running;
extern int config_plugin_socket;

void send_message_to_config_plugin(const std::string& text);

extern "C" {
std::string event2jsonString(message_s* message);
void alarm_handler_server();
void stop_alarm_handler_server();
}
