#include "terminal_text.h"

#include <unistd.h>

namespace webcfg {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, const char* prefix, unsigned char value) {
    out += prefix;
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 15]);
}

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0
// when the bytes there are not one (overlong forms, surrogates and code
// points past U+10FFFF included).
size_t utf8_sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return length;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                append_escape(out, "\\x", c);
            else
                out.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        const size_t length = utf8_sequence(text, at);
        if (length == 0) {
            append_escape(out, "\\x", c);
            ++at;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            append_escape(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string shown_on(std::FILE* stream, std::string_view text) {
    if (::isatty(::fileno(stream))) return escape_controls(text);
    return std::string(text);
}

void print_line(std::string_view text) {
    std::string line = shown_on(stdout, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace webcfg
