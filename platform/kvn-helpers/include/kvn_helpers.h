#pragma once
// libKVNhelpers: request helper routines.
//
// Thread rules: any thread; no state. None of them throws.

#include <nlohmann/json.hpp>
#include <string>

// True when every dotted path named in `spec` leads to a member of `request`
// whose JSON type matches the type of that member's value in `spec`. False: `errors`
// holds the complete error reply for the client.
//
// `spec` is an object such as {"args.user.sid": 0, "sub_id": 0}. Each name
// is split at its dots; every step but the last must be an object. Types:
// an integer spec value accepts signed and unsigned integers (not
// fractional numbers); a fractional spec value accepts any number; string,
// boolean, object, array and null accept their own type.
//
// The error reply names every failing path, in the order of `spec`, with the
// type it needs:
//   {"error":{"code":1,"message":"missing or invalid members: args.user.sid (integer), sub_id
//   (integer)"}}
// A request that is not an object fails for every path. A spec that is not
// an object is refused with {"error":{"code":1,"message":"invalid member
// list"}}. On success `errors` is untouched.
bool check_contains(const nlohmann::json& request, nlohmann::json& errors,
                    const nlohmann::json& spec);

// Turns `reply` into the generic success answer {"data":{"success":true}}.
// Returns true.
bool rpc_generic_success(nlohmann::json& reply);

// The session id that a message for the mgr-api event socket addresses:
// -1 for every subscriber, -127 when the message names no valid session id.
//
// The message is a JSON object whose integer member "sid" names the
// addressee: -1 for every subscriber, any other signed 32-bit value for
// that session's subscribers. Anything else (not JSON, not an object, no
// "sid", a "sid" that is not an integer or lies outside the signed 32-bit
// range, a NUL byte anywhere in the text) gives -127. `text` is not
// modified.
int extract_sid_from_message(std::string& text);

namespace kvn {
// What extract_sid_from_message returns for an invalid addressee.
inline constexpr int kInvalidSid = -127;
// What it returns for "every subscriber".
inline constexpr int kBroadcastSid = -1;
}  // namespace kvn
