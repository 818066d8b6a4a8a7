#include "presence.h"

#include "envelope.h"

namespace relay {

const char* presence_name(presence_state s) {
    switch (s) {
        case presence_state::online:
            return "online";
        case presence_state::degraded:
            return "degraded";
        case presence_state::offline:
            return "offline";
        case presence_state::lost:
            return "lost";
    }
    return "lost";
}

std::string status_text(const presence& p, int64_t heartbeat_ms) {
    std::string out = "{\"state\":\"";
    out += presence_name(p.state);
    out += "\",\"since\":" + std::to_string(p.since_ms);
    out += ",\"session\":" + std::to_string(p.session);
    out += ",\"heartbeat\":" + std::to_string(heartbeat_ms);
    out += ",\"heartbeat_s\":" + std::to_string(p.heartbeat_s);
    if (p.state == presence_state::degraded && !p.reason.empty())
        out += ",\"reason\":" + json_quote(p.reason);
    out += '}';
    return out;
}

std::string will_text(uint64_t session, int heartbeat_s) {
    return "{\"state\":\"lost\",\"since\":null,\"session\":" + std::to_string(session) +
           ",\"heartbeat\":null,\"heartbeat_s\":" + std::to_string(heartbeat_s) + "}";
}

}  // namespace relay
