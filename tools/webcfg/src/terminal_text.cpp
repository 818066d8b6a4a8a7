#include "terminal_text.h"

#include <unistd.h>

#include "utf8.h"

namespace webcfg {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, const char* prefix, unsigned char value) {
    out += prefix;
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 15]);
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
        const size_t length = utf8_sequence_length(text, at);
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
    // Standard output and error are asked once: `subscribe` prints every
    // event through here, and a pipe stays a pipe.
    static const bool out_tty = ::isatty(STDOUT_FILENO) == 1;
    static const bool err_tty = ::isatty(STDERR_FILENO) == 1;
    const int fd = ::fileno(stream);
    const bool tty = fd == STDOUT_FILENO   ? out_tty
                     : fd == STDERR_FILENO ? err_tty
                                           : ::isatty(fd) == 1;
    if (tty) return escape_controls(text);
    return std::string(text);
}

void print_line(std::string_view text) {
    std::string line = shown_on(stdout, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace webcfg
