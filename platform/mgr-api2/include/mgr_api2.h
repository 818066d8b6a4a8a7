#pragma once
// libmgr-api2: the client of the device's management service.
//
// Thread rules: any thread; concurrent calls are safe.

#include <nlohmann/json.hpp>

extern "C" {

// Sends `request` to the management service and fills `answer` with its
// answer. Blocks until the service answers or the timeout (MGRAPI2_TIMEOUT_MS,
// default 5000) passes. True when the service answered without an "error"
// member; a service error fills `answer` with the error document and answers
// false; every transport failure answers false, leaves `answer` untouched
// and logs one error line. Never throws.
bool mgrapi2_rpc_query(nlohmann::json& request, nlohmann::json& answer);
}
