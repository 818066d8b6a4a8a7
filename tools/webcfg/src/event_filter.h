#pragma once
// Which events `webcfg subscribe` prints: the pollers' periodic answers
// (the "is_changed" and "is_edit_mode_available" results that come every
// few seconds whether anything changed or not) only when asked for, and,
// with a filter, only events whose "type" or "name" matches one of its
// patterns (shell wildcards: *, ?, [...]; a numeric type is matched as its
// decimal text).
//
// Thread rules: any thread; no state.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace webcfg {

struct event_filter {
    bool polls = false;              // also the pollers' answers
    std::vector<std::string> types;  // empty: any type
    std::vector<std::string> names;  // empty: any name
};

// True for an answer of the plug-in's pollers.
bool is_poll_result(const nlohmann::json& event);

// True when `text` (one event as received) is to be printed.
bool wanted(const event_filter& f, const std::string& text);

// "a,b,c" -> {"a","b","c"}; empty items are dropped.
std::vector<std::string> split_list(const std::string& list);

}  // namespace webcfg
