#pragma once
// libKVNhelpers: request helper routines.
//
// Thread rules: any thread; no state.

#include <string>

#include <nlohmann/json.hpp>

// True when every dotted path named in `spec` leads to a member of `request`
// whose JSON type matches the type of the spec's value. False: `errors`
// holds the complete error reply for the client.
bool check_contains(const nlohmann::json& request, nlohmann::json& errors,
                    const nlohmann::json& spec);

// Turns `reply` into the generic success answer.
bool rpc_generic_success(nlohmann::json& reply);

// The session id that a message for the mgr-api event socket addresses:
// -1 for every subscriber, -127 when the message names no valid session id.
int extract_sid_from_message(std::string& text);
