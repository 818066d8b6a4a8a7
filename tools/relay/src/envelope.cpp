#include "envelope.h"

#include <cstdio>

namespace relay {

std::string json_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", u);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string json_envelope(const envelope_fields& f, std::string_view text, bool text_is_json) {
    std::string out;
    out.reserve(text.size() + 80);
    out += "{\"session\":";
    out += std::to_string(f.session);
    out += ",\"seq\":";
    out += std::to_string(f.seq);
    out += ",\"time\":";
    out += std::to_string(f.time_ms);
    if (text_is_json) {
        out += ",\"event\":";
        out.append(text.data(), text.size());
    } else {
        out += ",\"text\":";
        out += json_quote(text);
    }
    out += '}';
    return out;
}

}  // namespace relay
