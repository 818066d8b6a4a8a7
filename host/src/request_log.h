#pragma once
// The log line of a request that was refused or failed: which client sent
// what, and what came back. Ordinary refusals (not logged in, a lock held by
// another session, bad arguments) are logged at info; failures (no answer
// from the management service, errors of the service itself) at warn.
//
//   client unix/7: configuration.set refused: error 409: edit mode is locked by user 'admin'
//   client websocket/3: configuration.get failed: error 1: no answer from the management service
//
// The method and the message come from the client and the service: control
// characters are written as \xNN and each is cut to a bounded length, so a
// line stays one line.
//
// Thread rules: any thread; no state.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "transport.h"

namespace webconfigd {

struct request_outcome_line {
    bool failure = false;  // false: refused
    std::string text;
};

// The line for `reply` to `request`, or nothing when the reply is not an
// error reply. `request` may be anything the client sent (not JSON: null).
std::optional<request_outcome_line> request_outcome(transport kind, unsigned channel_id,
                                                    const nlohmann::json& request,
                                                    const nlohmann::json& reply);

// Logs the line of request_outcome, when there is one.
void log_request_outcome(transport kind, unsigned channel_id, const nlohmann::json& request,
                         const nlohmann::json& reply);

// Who changed what: the info line of a configuration change that succeeded
// (set, with its path; commit, rollback, confirm, restore), naming the
// session's user; nothing for other requests and for error replies. The
// value set is not logged (it may be a secret).
//
//   client unix/7: user 'admin' set /system/hostname
//   client websocket/3: user 'admin' committed the candidate configuration (confirm within 60 s)
std::optional<std::string> change_line(transport kind, unsigned channel_id, const std::string& user,
                                       const nlohmann::json& request, const nlohmann::json& reply);

// Logs the line of change_line, when there is one.
void log_change(transport kind, unsigned channel_id, const std::string& user,
                const nlohmann::json& request, const nlohmann::json& reply);

}  // namespace webconfigd
