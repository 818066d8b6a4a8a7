#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "secret_file.h"

namespace webcfg {
namespace {

void chop_cr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

void say(const std::string& text) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// One line from the terminal on standard input with echo off. Nothing when
// reading fails or is interrupted; the terminal's mode is restored in every
// case.
std::optional<std::string> read_hidden(const std::string& prompt) {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    // Echo goes off before the prompt shows, and what was typed ahead stays
    // to be read (TCSANOW, not TCSAFLUSH).
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    say(prompt);
    std::string line;
    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !g_interrupted.load()) continue;
        if (n <= 0) break;  // end of input, an error or Ctrl-C
        if (c == '\n') {
            ok = true;
            break;
        }
        line.push_back(c);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    say("\n");
    if (!ok) return std::nullopt;
    chop_cr(line);
    return line;
}

}  // namespace

password_outcome obtain_password(const std::optional<std::string>& password_file,
                                 const std::string& prompt, bool confirm) {
    password_outcome out;
    if (password_file) {
        out.ok = read_secret_file(*password_file, "the password file", out.password, out.error);
        return out;
    }
    if (const char* env = std::getenv("WEBCFG_PASSWORD")) {
        out.password = env;
        out.ok = true;
        return out;
    }
    if (!::isatty(STDIN_FILENO)) {
        out.error =
            "no password given: set WEBCFG_PASSWORD, use --password-file FILE, or run on a "
            "terminal to be asked";
        return out;
    }
    const auto first = read_hidden(prompt);
    if (!first) {
        out.error = "no password given (the prompt was ended)";
        return out;
    }
    if (confirm) {
        const auto again = read_hidden("Again: ");
        if (!again || *again != *first) {
            out.error = "the two passwords differ; nothing was changed";
            return out;
        }
    }
    out.password = *first;
    out.ok = true;
    return out;
}

}  // namespace webcfg
