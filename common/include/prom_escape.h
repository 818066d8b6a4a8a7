#pragma once
// A label value in Prometheus' text format: backslash, double quote and
// newline escaped, every other byte as it is.
//
// Thread rules: any thread.

#include <string>

namespace prom {

inline std::string escape_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace prom
