#pragma once
// libmgr-api2: the client of the device's management service.
//
// Wire format: one UNIX stream connection per call to "/var/sockets/mgr_api.sock"
// (under CONFIG_PLUGIN_ROOT); the request's compact JSON text followed by one
// NUL byte, answered by the service's JSON text followed by one NUL byte.
//
// Thread rules: any thread; concurrent calls are safe.

#include <nlohmann/json.hpp>

extern "C" {

// Sends `request` to the management service and fills `answer` with its
// answer. Blocks until the service answers or the timeout (MGRAPI2_TIMEOUT_MS,
// default 5000) passes. True when the service answered: `answer` holds its
// answer, an {"error":...} document included (the caller reads it). False
// when there is no answer (no service, no answer in time, a reply that is
// not one JSON object or is too long, a request that cannot be sent):
// `answer` is left untouched and one error line is logged. Never throws.
bool mgrapi2_rpc_query(nlohmann::json& request, nlohmann::json& answer);
}

namespace mgrapi2 {

// Default time a call may take, in milliseconds.
inline constexpr int kDefaultTimeoutMs = 5000;
// Longest answer accepted, in bytes (without its NUL); longer ones fail.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// The timeout of every later call. A value <= 0 goes back to the process
// default (MGRAPI2_TIMEOUT_MS when it holds a positive integer, else 5000).
// Any thread; calls already waiting keep the timeout they started with.
void set_timeout_ms(int ms);
int timeout_ms();

}  // namespace mgrapi2
