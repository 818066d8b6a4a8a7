// Alarm-name stand-in: a constant, sorted table; lookups take no lock.
#include "alarm_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Builds a row's code and name from one token, so the two cannot drift apart: LINK_UP gives code
// 20 and the text "ALARM_LINK_UP".
#define ALARM_ROW(id)                 \
    alarm_name_entry_t {              \
        ALARM_CODE_##id, "ALARM_" #id \
    }

// Ascending by code (checked below).
constexpr alarm_name_entry_t kTable[] = {
    ALARM_ROW(SYS_COLD_START),
    ALARM_ROW(SYS_WARM_START),
    ALARM_ROW(SYS_CPU_LOAD_HIGH),
    ALARM_ROW(SYS_CPU_LOAD_NORMAL),
    ALARM_ROW(SYS_MEMORY_LOW),
    ALARM_ROW(SYS_STORAGE_FULL),
    ALARM_ROW(LINK_UP),
    ALARM_ROW(LINK_DOWN),
    ALARM_ROW(AUTH_LOGIN_FAILED),
    ALARM_ROW(AUTH_USER_LOCKED),
    ALARM_ROW(NTP_SYNC_LOST),
    ALARM_ROW(NTP_SYNC_RESTORED),
    ALARM_ROW(LICENSE_EXPIRING),
    ALARM_ROW(ENVMON_TEMPERATURE_HIGH),
    ALARM_ROW(ENVMON_TEMPERATURE_NORMAL),
    ALARM_ROW(ENVMON_FAN_FAILURE),
    ALARM_ROW(ENVMON_POWER_SUPPLY_FAILURE),
    ALARM_ROW(ENVMON_SHUTDOWN_TIMER),
    ALARM_ROW(ENVMON_SHUTDOWN_CANCELLED),
    ALARM_ROW(WLC_AP_UP),
    ALARM_ROW(WLC_AP_DOWN),
    ALARM_ROW(WLC_AP_JOINED),
    ALARM_ROW(WLC_AP_JOIN_REJECTED),
    ALARM_ROW(WLC_AP_FIRMWARE_UPGRADE_STARTED),
    ALARM_ROW(WLC_AP_FIRMWARE_UPGRADE_SUCCESS),
    ALARM_ROW(WLC_AP_FIRMWARE_UPGRADE_FAILED),
    ALARM_ROW(WLC_AP_CLIENT_ASSOCIATED),
    ALARM_ROW(WLC_AP_CLIENT_DISASSOCIATED),
    ALARM_ROW(WLC_AP_CLIENT_AUTH_FAILED),
    ALARM_ROW(WLC_AP_CLIENT_ROAMED),
    ALARM_ROW(WLC_AP_RADAR_DETECTED),
    ALARM_ROW(WLC_AP_CHANNEL_CHANGED),
    ALARM_ROW(WLC_AP_ROGUE_DETECTED),
    ALARM_ROW(WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED),
    ALARM_ROW(WLC_AP_TECHSUPPORT_DOWNLOAD_SUCCESS),
    ALARM_ROW(WLC_AP_TECHSUPPORT_DOWNLOAD_ERROR),
    ALARM_ROW(WLC_TRAFFIC_DUMP_STARTED),
    ALARM_ROW(WLC_TRAFFIC_DUMP_SUCCESS),
    ALARM_ROW(WLC_TRAFFIC_DUMP_ERROR),
    ALARM_ROW(WLC_CONTROLLER_FAILOVER),
};

#undef ALARM_ROW

// Compares each row with the one before it, hence the start at 1; the >= rejects equal codes as
// well as descending ones.
constexpr bool strictly_ascending() {
    for (size_t i = 1; i < std::size(kTable); ++i)
        if (kTable[i - 1].code >= kTable[i].code) return false;
    return true;
}
// The binary search in alarm_code_stringize relies on this order; a misplaced row stops the build
// instead of making lookups miss.
static_assert(strictly_ascending(), "alarm table must be sorted by code without duplicates");

}  // namespace

extern "C" {

const char* alarm_code_stringize(const uint32_t* code) {
    if (!code) return ALARM_NAME_UNKNOWN;
    const uint32_t c = *code;
    const auto* end = std::end(kTable);
    // Finds the first row whose code is not below `c`. Code 14 lands on LINK_UP (20), so equality
    // must still be tested; a code above 1200 gives `end`, which must be ruled out before the row
    // is read.
    const auto* it = std::lower_bound(
        std::begin(kTable), end, c,
        [](const alarm_name_entry_t& row, uint32_t key) { return row.code < key; });
    return it != end && it->code == c ? it->name : ALARM_NAME_UNKNOWN;
}

// Scans every row until a match, because the table is sorted by code, not by name. The comparison
// is exact and case-sensitive; on -1 `code` is left untouched. ALARM_NAME_UNKNOWN has no row, so
// it gives -1 too.
int alarm_code_from_name(const char* name, uint32_t* code) {
    if (!name) return -1;
    for (const auto& row : kTable) {
        if (std::strcmp(row.name, name) == 0) {
            // With a null `code` the call only tells whether the name exists.
            if (code) *code = row.code;
            return 0;
        }
    }
    return -1;
}

const alarm_name_entry_t* alarm_code_table(size_t* count) {
    if (count) *count = std::size(kTable);
    return kTable;
}

}  // extern "C"
