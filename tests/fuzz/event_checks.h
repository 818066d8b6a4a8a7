#pragma once
// What every event text must be, whatever record it came from: one JSON
// object with exactly "type", "name" and "info", serialised compactly with
// its keys in order (parsing and serialising again gives the same bytes).

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_support.h"

namespace fuzzsupport {

inline nlohmann::json check_event_text(const std::string& text) {
    using nlohmann::json;
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
    FUZZ_CHECK(!doc.is_discarded(), "event text is not JSON: %s", text.c_str());
    FUZZ_CHECK(doc.is_object() && doc.size() == 3, "not a 3-member object: %s", text.c_str());
    FUZZ_CHECK(doc.contains("type") && doc.contains("name") && doc.contains("info"),
               "envelope members missing: %s", text.c_str());
    FUZZ_CHECK(doc["type"].is_number_integer() && doc["name"].is_string() && doc["info"].is_array(),
               "envelope member of the wrong type: %s", text.c_str());
    FUZZ_CHECK(doc.dump() == text, "not the canonical serialisation: %s", text.c_str());
    static const std::set<std::string> keys = {"ap-troubleshooting", "ap-traffic-dump",
                                               "access-points",      "clients",
                                               "system-reload",      "configuration"};
    FUZZ_CHECK(doc["info"].size() <= 3, "more than 3 info entries: %s", text.c_str());
    for (const auto& entry : doc["info"]) {
        FUZZ_CHECK(entry.is_object() && entry.contains("key") && entry["key"].is_string() &&
                       keys.count(entry["key"].get<std::string>()) == 1,
                   "bad info entry: %s", text.c_str());
        FUZZ_CHECK(entry.size() == 2 && (entry.contains("data") || entry.contains("id")),
                   "info entry without data or id: %s", text.c_str());
    }
    return doc;
}

}  // namespace fuzzsupport
