// The device's libraries reduced to the routines the plug-in may call, one
// library per build of this file (CP_MINIMAL_<soname>). Each exports only
// the routines device-imports.txt names for it (a version script made from
// that list); the bodies do nothing: the plug-in is only loaded against
// them, never run.

#if defined(CP_MINIMAL_LIBMGR_API2_SO)
#include "mgr_api2.h"

extern "C" bool mgrapi2_rpc_query(nlohmann::json&, nlohmann::json&) {
    return false;
}

#elif defined(CP_MINIMAL_LIBKVNHELPERS_SO)
#include "kvn_helpers.h"

bool check_contains(const nlohmann::json&, nlohmann::json&, const nlohmann::json&) {
    return false;
}
bool rpc_generic_success(nlohmann::json&) {
    return false;
}
int extract_sid_from_message(std::string&) {
    return -127;
}

#elif defined(CP_MINIMAL_LIBVORN_SO)
#include "vorn.h"

extern "C" {
void vorn_log_null(int, const char*, ...) {}
int vorn_opts_init(vorn_opts_t*, int) {
    return 0;
}
vorn_result_t vorn_init(int, int, const vorn_opts_t*) {
    return vorn_result_t{false, 1};
}
vorn_result_t vorn_io_loop(vorn_handle_t, int) {
    return vorn_result_t{false, 1};
}
vorn_msg_t* vorn_msg_request_pull(vorn_handle_t) {
    return nullptr;
}
int vorn_msg_get_cmd(const vorn_msg_t*) {
    return 0;
}
void* vorn_msg_data(vorn_msg_t*, size_t* len) {
    if (len) *len = 0;
    return nullptr;
}
void vorn_msg_free(vorn_msg_t*) {}
vorn_result_t vorn_deinit(vorn_handle_t) {
    return vorn_result_t{true, 0};
}
}

#elif defined(CP_MINIMAL_LIBLSYSLOG_SO)
#include "lsyslog.h"

extern "C" {
int SYSLOG_flag_get(int, int) {
    return 0;
}
void SYSLOG_message(int, const char*, ...) {}
}

#elif defined(CP_MINIMAL_LIBC_EXT_SO)
#include "supervision.h"

extern "C" {
int global_event_fire(const char*) {
    return 0;
}
int send_signal_live(int, int) {
    return 0;
}
int set_timeout(sv_timeout_t*) {
    return 0;
}
int send_and_shift_timeout(sv_timeout_t*, sv_timeout_t*, int) {
    return 0;
}
}

#elif defined(CP_MINIMAL_LIBLIB_WEB_LOG_SO)
#include "alarm_names.h"

extern "C" const char* alarm_code_stringize(const uint32_t*) {
    return ALARM_NAME_UNKNOWN;
}

#else
#error "no CP_MINIMAL_<soname> given: which device library is this?"
#endif
