#pragma once
// The retained status of a device on <prefix>/<device-id>/status, one JSON
// object:
//   {"state":"online","since":T,"session":S,"heartbeat":T,"heartbeat_s":N}
// state: "online" (relaying), "degraded" (connected to the broker, but
// webconfigd unreachable; "reason" says why), "offline" (stopped cleanly),
// "lost" (the last will: the broker lost the relay; "since" and
// "heartbeat" are null, as nobody knows when). since: when this state began;
// heartbeat: when the relay last republished the status, every heartbeat_s
// seconds, so a status whose heartbeat is older than about twice that
// speaks for a relay (or a broker path) that is gone. Times are the
// device's, milliseconds since 1970-01-01 UTC; session as in envelope.h.
//
// Thread rules: pure functions.

#include <cstdint>
#include <string>

namespace relay {

enum class presence_state { online, degraded, offline, lost };

const char* presence_name(presence_state s);

struct presence {
    presence_state state = presence_state::degraded;
    int64_t since_ms = 0;
    uint64_t session = 0;
    int heartbeat_s = 30;
    std::string reason;  // degraded: what is unreachable and why
};

std::string status_text(const presence& p, int64_t heartbeat_ms);
// The last will: state "lost" of this session.
std::string will_text(uint64_t session, int heartbeat_s);

}  // namespace relay
