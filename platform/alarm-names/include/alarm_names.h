#pragma once
// The device's alarm names.
//
// A constant table maps alarm codes to names. Codes that are not in the
// table are named ALARM_NAME_UNKNOWN. Names follow the device's vocabulary:
// the alarm converters look for "ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD",
// "ALARM_WLC_TRAFFIC_DUMP", "ALARM_WLC_AP" and "ALARM_ENVMON_SHUTDOWN_TIMER"
// with "STARTED" / "SUCCESS" / "ERROR" for the progress kinds.
//
// Thread rules: any thread; the table is constant.

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The alarm's name for the code at `code`, a NUL-terminated text owned by
// the library (never freed, never null). Unknown codes get a name too.
const char* alarm_code_stringize(const uint32_t* code);

// Reverse lookup for tools: the code of a known name. Returns 0 and fills
// `code` when found, -1 otherwise.
int alarm_code_from_name(const char* name, uint32_t* code);

// One row of the table.
typedef struct alarm_name_entry {
    uint32_t code;
    const char* name;
} alarm_name_entry_t;

// The whole table, in ascending code order; `count` receives its length.
const alarm_name_entry_t* alarm_code_table(size_t* count);
}

// The name of every code outside the table (also for a null `code`).
#define ALARM_NAME_UNKNOWN "ALARM_UNKNOWN"

// Codes of the table, for tools, the simulator and tests.
#define ALARM_CODE_SYS_COLD_START 1u
#define ALARM_CODE_SYS_WARM_START 2u
#define ALARM_CODE_SYS_CPU_LOAD_HIGH 10u
#define ALARM_CODE_SYS_CPU_LOAD_NORMAL 11u
#define ALARM_CODE_SYS_MEMORY_LOW 12u
#define ALARM_CODE_SYS_STORAGE_FULL 13u
#define ALARM_CODE_LINK_UP 20u
#define ALARM_CODE_LINK_DOWN 21u
#define ALARM_CODE_AUTH_LOGIN_FAILED 40u
#define ALARM_CODE_AUTH_USER_LOCKED 41u
#define ALARM_CODE_NTP_SYNC_LOST 50u
#define ALARM_CODE_NTP_SYNC_RESTORED 51u
#define ALARM_CODE_LICENSE_EXPIRING 60u
#define ALARM_CODE_ENVMON_TEMPERATURE_HIGH 80u
#define ALARM_CODE_ENVMON_TEMPERATURE_NORMAL 81u
#define ALARM_CODE_ENVMON_FAN_FAILURE 82u
#define ALARM_CODE_ENVMON_POWER_SUPPLY_FAILURE 83u
#define ALARM_CODE_ENVMON_SHUTDOWN_TIMER 90u
#define ALARM_CODE_ENVMON_SHUTDOWN_CANCELLED 91u
#define ALARM_CODE_WLC_AP_UP 1000u
#define ALARM_CODE_WLC_AP_DOWN 1001u
#define ALARM_CODE_WLC_AP_JOINED 1002u
#define ALARM_CODE_WLC_AP_JOIN_REJECTED 1003u
#define ALARM_CODE_WLC_AP_FIRMWARE_UPGRADE_STARTED 1004u
#define ALARM_CODE_WLC_AP_FIRMWARE_UPGRADE_SUCCESS 1005u
#define ALARM_CODE_WLC_AP_FIRMWARE_UPGRADE_FAILED 1006u
#define ALARM_CODE_WLC_AP_CLIENT_ASSOCIATED 1010u
#define ALARM_CODE_WLC_AP_CLIENT_DISASSOCIATED 1011u
#define ALARM_CODE_WLC_AP_CLIENT_AUTH_FAILED 1012u
#define ALARM_CODE_WLC_AP_CLIENT_ROAMED 1013u
#define ALARM_CODE_WLC_AP_RADAR_DETECTED 1020u
#define ALARM_CODE_WLC_AP_CHANNEL_CHANGED 1021u
#define ALARM_CODE_WLC_AP_ROGUE_DETECTED 1022u
#define ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED 1100u
#define ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_SUCCESS 1101u
#define ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_ERROR 1102u
#define ALARM_CODE_WLC_TRAFFIC_DUMP_STARTED 1110u
#define ALARM_CODE_WLC_TRAFFIC_DUMP_SUCCESS 1111u
#define ALARM_CODE_WLC_TRAFFIC_DUMP_ERROR 1112u
#define ALARM_CODE_WLC_CONTROLLER_FAILOVER 1200u
