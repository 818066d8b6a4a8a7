#pragma once
// What a consumer reads from the relay's messages: an event's session,
// sequence number, device time and its text (from the JSON envelope or the
// MQTT 5 user properties), and the status object. Also the accounting a
// consumer does with them: which numbers of a session are missing, which
// came twice.
//
// Thread rules: pure functions.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "broker_fixture.h"

namespace relaytest {

struct relayed {
    bool ok = false;  // carried an envelope
    uint64_t session = 0, seq = 0;
    int64_t time_ms = 0;
    std::string text;  // the event text as webconfigd sent it
};

inline uint64_t to_u64(const std::string& s) {
    return s.empty() ? 0 : std::stoull(s);
}

inline relayed unwrap(const mqtt_watch::message& m) {
    relayed r;
    if (m.properties.count("seq")) {
        r.ok = m.properties.count("session") && m.properties.count("time");
        if (!r.ok) return r;
        r.session = to_u64(m.properties.at("session"));
        r.seq = to_u64(m.properties.at("seq"));
        r.time_ms = static_cast<int64_t>(to_u64(m.properties.at("time")));
        r.text = m.payload;
        return r;
    }
    const auto doc = nlohmann::json::parse(m.payload, nullptr, false);
    if (!doc.is_object() || !doc.contains("seq")) return r;
    r.session = doc.value("session", 0ull);
    r.seq = doc.value("seq", 0ull);
    r.time_ms = doc.value("time", 0ll);
    if (doc.contains("text")) {
        r.text = doc["text"].get<std::string>();
    } else {
        // The event is embedded as it is: its bytes, not a re-serialised copy.
        constexpr char kKey[] = ",\"event\":";
        const auto at = m.payload.find(kKey);
        if (at == std::string::npos || m.payload.back() != '}') return r;
        r.text = m.payload.substr(at + sizeof kKey - 1, m.payload.size() - at - sizeof kKey);
    }
    r.ok = r.seq > 0 && r.session > 0;
    return r;
}

// The statuses seen on `topic`, oldest first, as JSON objects.
inline std::vector<nlohmann::json> statuses(const mqtt_watch& w, const std::string& topic) {
    std::vector<nlohmann::json> out;
    for (const auto& m : w.messages())
        if (m.topic == topic) out.push_back(nlohmann::json::parse(m.payload, nullptr, false));
    return out;
}

inline std::string last_state(const mqtt_watch& w, const std::string& topic) {
    const auto all = statuses(w, topic);
    if (all.empty() || !all.back().is_object()) return "";
    return all.back().value("state", "");
}

inline bool wait_state(const mqtt_watch& w, const std::string& topic, const std::string& state,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testsupport::wait_until([&] { return last_state(w, topic) == state; }, timeout);
}

// A consumer's accounting of one session's sequence numbers.
struct accounting {
    std::set<uint64_t> seen;
    uint64_t duplicates = 0;
    uint64_t highest = 0;
    // Numbers in 1..highest never seen.
    uint64_t missing() const { return highest - seen.size(); }
    void add(uint64_t seq) {
        if (!seen.insert(seq).second) ++duplicates;
        highest = std::max(highest, seq);
    }
};

}  // namespace relaytest
