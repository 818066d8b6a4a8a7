#include "event_filter.h"

#include <fnmatch.h>

#include "poller_events.h"

namespace webcfg {
namespace {

using json = nlohmann::json;

// A member as text: a string as it is, a number as its decimal text.
std::string member_text(const json& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return {};
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& value) {
    for (const auto& p : patterns)
        if (fnmatch(p.c_str(), value.c_str(), 0) == 0) return true;
    return false;
}

}  // namespace

bool is_poll_result(const json& event) {
    if (!event.is_object()) return false;
    const std::string type = member_text(event, "type");
    return type == poller_events::kIsChangedType || type == poller_events::kEditModeType;
}

bool wanted(const event_filter& f, const std::string& text) {
    const json event = json::parse(text, nullptr, false);
    if (!f.polls && is_poll_result(event)) return false;
    if (f.types.empty() && f.names.empty()) return true;
    if (!event.is_object()) return false;
    if (!f.types.empty() && !matches_any(f.types, member_text(event, "type"))) return false;
    if (!f.names.empty() && !matches_any(f.names, member_text(event, "name"))) return false;
    return true;
}

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= list.size()) {
        const auto comma = list.find(',', from);
        const std::string item =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

}  // namespace webcfg
