#include "topics.h"

#include <nlohmann/json.hpp>

namespace relay {

namespace {

// A type string is at most this long on the topic (longer ones are cut at
// a character boundary).
constexpr size_t kMaxTypeLevel = 128;

std::string clean_level(const std::string& s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    if (out.size() > kMaxTypeLevel) {
        size_t cut = kMaxTypeLevel;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace

std::string event_type_level(std::string_view event_text) {
    const auto doc = nlohmann::json::parse(event_text.begin(), event_text.end(), nullptr, false);
    if (!doc.is_object()) return kUntyped;
    const auto it = doc.find("type");
    if (it == doc.end()) return kUntyped;
    if (it->is_number_integer()) return it->dump();
    if (it->is_string()) {
        std::string level = clean_level(it->get<std::string>());
        return level.empty() ? kUntyped : level;
    }
    return kUntyped;
}

std::string event_topic(const std::string& prefix, const std::string& device_id,
                        std::string_view event_text) {
    return prefix + "/" + device_id + "/events/" + event_type_level(event_text);
}

std::string status_topic(const std::string& prefix, const std::string& device_id) {
    return prefix + "/" + device_id + "/status";
}

std::string console_topic(const std::string& prefix, const std::string& device_id) {
    return prefix + "/" + device_id + "/console";
}

std::string check_prefix(const std::string& prefix) {
    if (prefix.empty()) return "the prefix is empty";
    if (prefix.find_first_of("+#") != std::string::npos)
        return "the prefix holds a wildcard ('+' or '#')";
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        return "the prefix has an empty level (a leading, trailing or double '/')";
    for (const char c : prefix)
        if (static_cast<unsigned char>(c) < 0x20) return "the prefix holds a control character";
    return "";
}

std::string check_device_id(const std::string& id) {
    if (id.empty()) return "the device id is empty";
    if (id.find_first_of("/+#") != std::string::npos)
        return "the device id holds '/', '+' or '#' (it must be one topic level)";
    for (const char c : id)
        if (static_cast<unsigned char>(c) < 0x20) return "the device id holds a control character";
    return "";
}

}  // namespace relay
