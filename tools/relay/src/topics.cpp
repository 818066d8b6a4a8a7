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

namespace {

// Reads a document without building it: notes whether it is valid JSON and
// the value of the top-level object's "type" member.
class type_finder : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string level = kUntyped;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t v) override {
        if (at_type()) level = std::to_string(v);
        return value();
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (at_type()) level = std::to_string(v);
        return value();
    }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool string(string_t& s) override {
        if (at_type()) {
            level = clean_level(s);
            if (level.empty()) level = kUntyped;
        }
        return value();
    }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override {
        other();
        if (depth_ == 0) top_is_object_ = true;
        ++depth_;
        key_is_type_ = false;
        return true;
    }
    bool key(string_t& k) override {
        key_is_type_ = depth_ == 1 && top_is_object_ && k == "type";
        return true;
    }
    bool end_object() override {
        --depth_;
        key_is_type_ = false;
        return true;
    }
    bool start_array(std::size_t) override {
        other();
        ++depth_;
        key_is_type_ = false;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool at_type() const { return key_is_type_ && depth_ == 1; }
    bool value() {
        key_is_type_ = false;
        return true;
    }
    // A "type" that is no integer and no string (the last one counts).
    bool other() {
        if (at_type()) level = kUntyped;
        return value();
    }
    int depth_ = 0;
    bool top_is_object_ = false;
    bool key_is_type_ = false;
};

}  // namespace

event_shape classify_event(std::string_view event_text) {
    // nlohmann's parser passes over a leading UTF-8 byte order mark, which
    // is no JSON: embedded as it is, it would break the JSON envelope.
    if (event_text.substr(0, 3) == "\xEF\xBB\xBF") return {kUntyped, false};
    type_finder finder;
    const bool ok = nlohmann::json::sax_parse(event_text.begin(), event_text.end(), &finder,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) return {kUntyped, false};
    return {finder.level, true};
}

std::string event_type_level(std::string_view event_text) {
    return classify_event(event_text).type_level;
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
