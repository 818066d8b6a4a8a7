#pragma once
// What every webcfg command shares: exit statuses, the global options,
// messages on stderr and the parsing of a command's words and flags.
//
// Thread rules: main thread only (g_interrupted: any thread, also a signal
// handler).

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace webcfg {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kReplyError = 1;  // the daemon answered with an error
constexpr int kUsage = 2;       // bad command line, or no password given
constexpr int kConnect = 3;     // no connection, or it broke
constexpr int kFailed = 4;      // a local operation failed (file, bus, socket)
constexpr int kTimedOut = 5;    // subscribe --wait ran out before --count events came

// Options before the command.
struct globals {
    std::string socket;
    bool socket_given = false;  // --socket, not the default under the device root
    int timeout_s = 10;
    std::optional<std::string> user;           // --user: log in as this user
    std::optional<std::string> password_file;  // --password-file
};

// Set by SIGINT / SIGTERM; waits return early when it is set.
extern std::atomic<bool> g_interrupted;

// The program's name in messages ("webcfg" or "webcfg-publish").
extern const char* g_program;

// "PROGRAM: message" on stderr; returns `status`.
int fail(int status, const std::string& message);
// "PROGRAM: message" on stderr.
void note(const std::string& message);
// "PROGRAM: hint: message" on stderr.
void hint(const std::string& message);

// When $CONFIG_PLUGIN_ROOT is unset (device paths are then under /), a
// sentence that says so and how to set it, to follow a message about a
// missing socket or file; else "".
std::string root_hint();

// A command's words, then its flags: "--name VALUE" / "--name=VALUE" for
// the options that take a value, "--name" alone for the switches.
struct parsed_args {
    std::vector<std::string> words;
    std::map<std::string, std::string> flags;  // switches map to ""
    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    const std::string& get(const std::string& flag) const { return flags.at(flag); }
};
bool parse_flags(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                 const std::vector<std::string>& switches, parsed_args& out, std::string& error);

// A whole decimal integer, nothing else.
bool to_long(const std::string& s, long long& out);

}  // namespace webcfg
