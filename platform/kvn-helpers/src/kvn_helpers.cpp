// Request helper routines: member checks, the generic success reply and
// the addressee of mgr-api event messages.
#include "kvn_helpers.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using nlohmann::json;

// The type word used in error messages for a spec value.
const char* type_word(const json& spec_value) {
    switch (spec_value.type()) {
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "number";
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::null:
            return "null";
        case json::value_t::binary:
            return "binary";
        case json::value_t::discarded:
            break;
    }
    return "value";
}

bool type_matches(const json& value, const json& spec_value) {
    if (spec_value.is_number_integer()) return value.is_number_integer();
    if (spec_value.is_number_float()) return value.is_number();
    return value.type() == spec_value.type();
}

// The member at dotted `path` of `request`, or null when some step is
// missing or not an object.
const json* find_path(const json& request, std::string_view path) {
    const json* node = &request;
    for (;;) {
        if (!node->is_object()) return nullptr;
        const size_t dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        const auto it = node->find(step);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string_view::npos) return node;
        path.remove_prefix(dot + 1);
    }
}

void set_error(json& errors, const std::string& message) {
    errors = json{{"error", {{"code", 1}, {"message", message}}}};
}

}  // namespace

bool check_contains(const nlohmann::json& request, nlohmann::json& errors,
                    const nlohmann::json& spec) {
    try {
        if (!spec.is_object()) {
            set_error(errors, "invalid member list");
            return false;
        }
        std::string failed;
        for (const auto& [path, spec_value] : spec.items()) {
            const json* value = find_path(request, path);
            if (value && type_matches(*value, spec_value)) continue;
            if (!failed.empty()) failed += ", ";
            failed += path;
            failed += " (";
            failed += type_word(spec_value);
            failed += ")";
        }
        if (failed.empty()) return true;
        set_error(errors, "missing or invalid members: " + failed);
        return false;
    } catch (...) {
        // Only allocation can fail here; keep the promise not to throw.
        try {
            set_error(errors, "internal error while checking the request");
        } catch (...) {
        }
        return false;
    }
}

bool rpc_generic_success(nlohmann::json& reply) {
    try {
        reply = json{{"data", {{"success", true}}}};
    } catch (...) {
    }
    return true;
}

int extract_sid_from_message(std::string& text) {
    try {
        const std::string& in = text;  // read only: the bytes go on unchanged
        // The parser would stop at a NUL byte and take what precedes it as
        // the whole document; the bytes after it (perhaps another message,
        // for another session) would then be delivered with it. A text with
        // a NUL in it is not one JSON document.
        if (in.find('\0') != std::string::npos) return kvn::kInvalidSid;
        const json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_object()) return kvn::kInvalidSid;  // also a parse failure
        const auto it = doc.find("sid");
        if (it == doc.end()) return kvn::kInvalidSid;
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                return kvn::kInvalidSid;
            return static_cast<int>(v);
        }
        if (it->is_number_integer()) {
            const auto v = it->get<std::int64_t>();
            if (v < std::numeric_limits<std::int32_t>::min() ||
                v > std::numeric_limits<std::int32_t>::max())
                return kvn::kInvalidSid;
            return static_cast<int>(v);
        }
        return kvn::kInvalidSid;
    } catch (...) {
        return kvn::kInvalidSid;
    }
}
