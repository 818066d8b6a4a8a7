// webcfg: command-line client of webconfigd and of the device's local
// interfaces (publisher sockets, IPC bus, peer directory, users file).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alarm-records.h"
#include "alarm_names.h"
#include "client.h"
#include "device_paths.h"
#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"
#include "peers.h"
#ifdef WEBCFG_HAVE_PUBLISH
#include "publish_client.h"
#endif
#include "vorn.h"

namespace {

using json = nlohmann::json;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kReplyError = 1;  // the daemon answered with an error
constexpr int kUsage = 2;       // bad command line
constexpr int kConnect = 3;     // no connection, or it broke
constexpr int kFailed = 4;      // a local operation failed (file, bus, socket)

struct globals {
    std::string socket;
    int timeout_s = 10;
};

// Set by the signal handler and polled by the subscribe loop, the only state the two share.
std::atomic<bool> g_interrupted{false};
// Does no more than store the flag, as little else is allowed inside a signal handler.
void on_signal(int) {
    g_interrupted.store(true);
}

// Hands `status` back, so an error can be printed and returned in one statement. Messages go to
// standard error, which keeps standard output for replies and events.
int fail(int status, const std::string& message) {
    std::fprintf(stderr, "webcfg: %s\n", message.c_str());
    return status;
}

const char kUsageText[] =
    "usage: webcfg [--socket PATH|HOST:PORT] [--timeout SEC] COMMAND [ARGS...]\n"
    "\n"
    "Talking to webconfigd (requests and replies are JSON, framed by 05 07 07 05):\n"
    "  call [--user NAME] METHOD [ARGS_JSON]   call METHOD with \"args\" ARGS_JSON (an\n"
    "                                          object); with --user, log in first\n"
    "  send TEXT                               send one request text as it is\n"
    "  subscribe --user NAME [--sub-id N]      log in, subscribe, print every event as\n"
    "                                          one JSON line until interrupted\n"
    "Publishing on the plug-in's sockets:\n"
    "  publish maep cfgmgr commit|restore|rollback|confirm\n"
    "  publish maep alarm CODE|NAME [--ap ID] [--text JSON] [--reload-in SEC]\n"
    "  publish alarm JSON                      event text on the alarm socket (NUL-ended)\n"
    "  publish mgr-api JSON                    message on the mgr-api event socket\n"
    "The IPC bus (to peer 60, the plug-in's bridge):\n"
    "  bus cfgmgr commit|restore|rollback|confirm|CODE [--from PEER]\n"
    "  bus alarm CODE|NAME [--ap ID] [--text JSON] [--reload-in SEC] [--from PEER]\n"
    "The peer directory and the users file:\n"
    "  peers generate [FILE]                   write the built-in peer directory\n"
    "  peers lookup ID [--file FILE]           print a peer's entry\n"
    "  user add NAME [--file FILE]             add a user (or change the password); the\n"
    "                                          password is the first line of standard input\n"
    "\n"
    "  --socket    webconfigd's socket (default $CONFIG_PLUGIN_ROOT/var/sockets/webconfigd.sock)\n"
    "  --timeout   seconds to wait for a reply (default 10)\n"
    "Passwords for --user come from $WEBCFG_PASSWORD, else the first line of standard input.\n"
    "Device paths are taken under $CONFIG_PLUGIN_ROOT.\n"
    "\n"
    "Exit status: 0 done; 1 webconfigd answered with an error; 2 bad command line;\n"
    "3 no connection to webconfigd, or it broke; 4 a local operation failed.\n";

// Splits `args` into positional words and --flag values.
struct parsed_args {
    std::vector<std::string> words;
    std::map<std::string, std::string> flags;
};

// Options and words may be mixed in any order. Every option takes a value, as "--name value" or
// "--name=value", and a name outside `known` is an error. On failure `out` may be partly filled.
bool parse_flags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                 parsed_args& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A bare "--" and anything with a single dash, such as "-5", count as words.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a, value;
            const auto eq = a.find('=');
            // Only the first "=" splits, so "--text=a=b" gives the value "a=b".
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            }
            bool found = false;
            for (const auto& k : known) found = found || k == name;
            if (!found) {
                error = "unknown option " + name;
                return false;
            }
            if (eq == std::string::npos) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return false;
                }
                // The next argument is taken whatever it looks like, even if it begins with "--".
                value = args[++i];
            }
            // A repeated option keeps its last value. An empty one, as in "--ap=", still counts as
            // given.
            out.flags[name] = value;
        } else {
            out.words.push_back(a);
        }
    }
    return true;
}

// Decimal only: "010" is 10 and "0x10" is refused at the "x". `out` can be overwritten even when
// the result is false, so it must not be used then.
bool to_long(const std::string& s, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and leaves it alone on success, so it has to be
    // cleared first.
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

std::string read_password() {
    // A variable that is set but empty counts as an empty password, and standard input is then not
    // read.
    if (const char* env = std::getenv("WEBCFG_PASSWORD")) return env;
    std::string line;
    std::getline(std::cin, line);
    // Input with CRLF line ends would otherwise leave a carriage return at the end of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A request and its reply on `c`; the reply's status as exit status.
int exchange(webcfg::client& c, const globals& g, const json& request, json& reply) {
    std::string error;
    if (!c.send(request.dump(), error)) return fail(kConnect, error);
    // The next text to arrive is taken as the reply, with no matching against the request. Use
    // this only while no events can be in the stream, that is, before subscribing.
    const auto text = c.receive(std::chrono::seconds(g.timeout_s), error);
    if (!text) {
        // receive leaves `error` empty only for a timeout, so the message for that case is
        // supplied here.
        if (error.empty())
            error = "no reply within " + std::to_string(g.timeout_s) + " s (see --timeout)";
        return fail(kConnect, error);
    }
    reply = json::parse(*text, nullptr, false);
    if (reply.is_discarded()) return fail(kConnect, "the reply is not JSON: " + *text);
    // Only an object with an "error" member counts as a refusal. Any other valid JSON is a
    // success.
    return reply.is_object() && reply.contains("error") ? kReplyError : kOk;
}

int login(webcfg::client& c, const globals& g, const std::string& user) {
    json reply;
    // The password is read only here, after the connection is up, so a failed connect doesn't
    // consume standard input.
    const json request = {{"method", "session.login"},
                          {"args", {{"username", user}, {"password", read_password()}}}};
    const int rc = exchange(c, g, request, reply);
    // Other failures were already printed by exchange, so their status is passed on without a
    // second message.
    if (rc == kReplyError)
        return fail(kReplyError, "login as '" + user + "' failed: " + reply.dump());
    return rc;
}

int cmd_call(const globals& g, const std::vector<std::string>& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user"}, p, error)) return fail(kUsage, "call: " + error);
    if (p.words.empty() || p.words.size() > 2)
        return fail(kUsage, "call: expected METHOD [ARGS_JSON]");
    // Without ARGS_JSON the request carries no "args" member at all.
    json request = {{"method", p.words[0]}};
    if (p.words.size() == 2) {
        json a = json::parse(p.words[1], nullptr, false);
        // The arguments are checked before connecting, so a typing error ends with status 2
        // whether or not the daemon runs.
        if (a.is_discarded() || !a.is_object())
            return fail(kUsage,
                        "call: ARGS_JSON must be a JSON object, e.g. '{\"path\":\"/system\"}'");
        request["args"] = a;
    }
    webcfg::client c;
    if (!c.connect(g.socket, error)) return fail(kConnect, error);
    if (p.flags.count("--user")) {
        // Zero is kOk, so the branch is taken only when the login failed. The login and the call
        // share one connection.
        if (const int rc = login(c, g, p.flags["--user"])) return rc;
    }
    json reply;
    const int rc = exchange(c, g, request, reply);
    // An error reply is printed too, and only the exit status tells it from a success. After a
    // connection failure there is no reply to print.
    if (rc == kOk || rc == kReplyError) std::printf("%s\n", reply.dump().c_str());
    return rc;
}

int cmd_send(const globals& g, const std::vector<std::string>& args) {
    // The arguments don't go through parse_flags, so a text that begins with "--" can be sent as
    // well.
    if (args.size() != 1) return fail(kUsage, "send: expected one request text");
    webcfg::client c;
    std::string error;
    if (!c.connect(g.socket, error)) return fail(kConnect, error);
    if (!c.send(args[0], error)) return fail(kConnect, error);
    const auto text = c.receive(std::chrono::seconds(g.timeout_s), error);
    if (!text) return fail(kConnect, error.empty() ? "no reply" : error);
    std::printf("%s\n", text->c_str());
    const json reply = json::parse(*text, nullptr, false);
    // Text that isn't JSON parses to a discarded value, which is no object, so it gives status 0
    // here. exchange reports the same case as status 3.
    return reply.is_object() && reply.contains("error") ? kReplyError : kOk;
}

int cmd_subscribe(const globals& g, const std::vector<std::string>& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user", "--sub-id"}, p, error))
        return fail(kUsage, "subscribe: " + error);
    if (!p.words.empty() || !p.flags.count("--user"))
        return fail(kUsage, "subscribe: expected --user NAME [--sub-id N]");
    long long sub_id = 1;
    // `sub_id` keeps its default of 1 when the option is absent, because to_long is then not
    // called.
    if (p.flags.count("--sub-id") && !to_long(p.flags["--sub-id"], sub_id))
        return fail(kUsage, "subscribe: --sub-id must be a number");
    webcfg::client c;
    if (!c.connect(g.socket, error)) return fail(kConnect, error);
    if (const int rc = login(c, g, p.flags["--user"])) return rc;
    // The host puts the session's own user into "args"."user".
    const json request = {{"method", "subscribe"}, {"sub_id", sub_id}, {"args", json::object()}};
    // Sent without exchange, since events may arrive ahead of the reply and would be mistaken for
    // it.
    if (!c.send(request.dump(), error)) return fail(kConnect, error);
    bool answered = false;
    while (!g_interrupted.load()) {
        // Waits without end, so an idle subscription never times out. A signal makes receive
        // return with "interrupted".
        const auto text = c.receive(std::chrono::milliseconds(-1), error);
        if (!text) {
            // The flag tells a requested stop, which ends with status 0, from a broken connection,
            // which ends with status 3.
            if (g_interrupted.load()) break;
            return fail(kConnect, error);
        }
        const json msg = json::parse(*text, nullptr, false);
        // The reply to the subscription is the one message without "type".
        if (!answered && msg.is_object() && !msg.contains("type")) {
            // From here on, a message without "type" is printed like any event. The confirmation
            // itself goes to standard error, so standard output holds events only.
            answered = true;
            if (msg.contains("error")) return fail(kReplyError, "subscribe refused: " + *text);
            std::fprintf(stderr, "webcfg: subscribed %s\n", text->c_str());
            continue;
        }
        // Written by length, because printf's %s would stop at a NUL inside the text.
        std::fwrite(text->data(), 1, text->size(), stdout);
        std::fputc('\n', stdout);
        // Output to a pipe or file is buffered in blocks, so without the flush a reader would see
        // events late and in bunches.
        std::fflush(stdout);
    }
    return kOk;
}

// The four configuration-manager notifications by word or code.
bool cfgmgr_code(const std::string& word, int& code) {
    static const std::map<std::string, int> words = {{"commit", kCmdCfgmgrApplied},
                                                     {"restore", kCmdCfgmgrRestore},
                                                     {"rollback", kCmdCfgmgrRollback},
                                                     {"confirm", kCmdCfgmgrConfirm}};
    const auto it = words.find(word);
    if (it != words.end()) {
        code = it->second;
        return true;
    }
    long long v = 0;
    // The upper bound keeps the code within the 16 bits that a maep record has for it, so the
    // later cast in cmd_publish loses nothing.
    if (!to_long(word, v) || v < 0 || v > 65535) return false;
    code = static_cast<int>(v);
    return true;
}

// An alarm record from CODE|NAME and the --ap / --text / --reload-in flags.
bool alarm_record(const std::vector<std::string>& words, std::map<std::string, std::string>& flags,
                  std::vector<uint8_t>& out, std::string& error) {
    if (words.size() != 1) {
        error = "expected one alarm CODE or NAME";
        return false;
    }
    uint32_t code = 0;
    long long v = 0;
    // A number is tried first, and any other word goes to the name table. A number outside 32
    // bits, such as "-5", also ends up there and is reported as an unknown name.
    if (to_long(words[0], v) && v >= 0 && v <= 0xFFFFFFFFll) {
        code = static_cast<uint32_t>(v);
    } else if (alarm_code_from_name(words[0].c_str(), &code) != 0) {
        error = "unknown alarm name '" + words[0] + "' (give a name of the table or a number)";
        return false;
    }
    // Stays 0 when no reload time is given.
    int32_t reload_at = 0;
    if (flags.count("--reload-in")) {
        if (!to_long(flags["--reload-in"], v)) {
            error = "--reload-in must be a number of seconds";
            return false;
        }
        // The option counts from now, but the record gets the clock time: at 1700000000,
        // --reload-in 60 stores 1700000060.
        reload_at = static_cast<int32_t>(std::time(nullptr) + v);
    }
    // An absent option becomes an empty text, as does an absent --ap below.
    const std::string text = flags.count("--text") ? flags["--text"] : "";
    out = records::build_alarm(code, reload_at, flags.count("--ap") ? flags["--ap"] : "", text);
    return true;
}

int cmd_bus(const std::vector<std::string>& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--from", "--ap", "--text", "--reload-in"}, p, error))
        return fail(kUsage, "bus: " + error);
    // With two words at least, `rest` below has a first element to look at.
    if (p.words.size() < 2) return fail(kUsage, "bus: expected cfgmgr WORD or alarm CODE");
    const std::string kind = p.words[0];
    std::vector<std::string> rest(p.words.begin() + 1, p.words.end());
    int command = 0;
    std::vector<uint8_t> payload;
    long long from = kind == "cfgmgr" ? 2 : 29;  // the cfgmgr and apmgr peers
    // The default chosen from the kind stays in place unless --from is given, since to_long runs
    // only then.
    if (p.flags.count("--from") && (!to_long(p.flags["--from"], from) || from < 0))
        return fail(kUsage, "bus: --from must be a peer id");
    if (kind == "cfgmgr") {
        // No payload is filled in on this branch, so the command goes out alone.
        if (rest.size() != 1 || !cfgmgr_code(rest[0], command))
            return fail(kUsage,
                        "bus cfgmgr: expected commit, restore, rollback, confirm or a code");
    } else if (kind == "alarm") {
        command = kCmdAlarm;
        if (!alarm_record(rest, p.flags, payload, error))
            return fail(kUsage, "bus alarm: " + error);
    } else {
        return fail(kUsage, "bus: unknown kind '" + kind + "' (cfgmgr or alarm)");
    }
    vorn_opts_t opts;
    // The defaults have to be filled in first, or they would overwrite the fields set below.
    vorn_opts_init(&opts, 1);
    opts.own_peer_id = static_cast<uint32_t>(from);
    opts.log = vorn_log_null;
    const vorn_result_t init = vorn_init(1, 1, &opts);
    // On failure `value` is used as an errno number, on success as the handle, so it may be read
    // as a handle only after this test.
    if (!init.ok)
        return fail(kFailed, "cannot join the IPC bus as peer " + std::to_string(from) + ": " +
                                 std::strerror(static_cast<int>(init.value)) +
                                 " (is the peer directory written? see 'webcfg peers generate')");
    auto handle = reinterpret_cast<vorn_handle_t>(init.value);
    // A cfgmgr command has an empty vector, for which a null pointer and length 0 are passed.
    const vorn_result_t sent = vorn_msg_send(
        handle, 60, command, payload.empty() ? nullptr : payload.data(), payload.size());
    // The handle is released before the result is looked at, so both outcomes leave the bus.
    // `sent` is a copy and stays readable.
    vorn_deinit(handle);
    if (!sent.ok)
        return fail(kFailed, "sending to peer 60 failed: " +
                                 std::string(std::strerror(static_cast<int>(sent.value))) +
                                 " (is webconfigd running with the plug-in?)");
    return kOk;
}

int cmd_publish(const std::vector<std::string>& args) {
#ifndef WEBCFG_HAVE_PUBLISH
    (void)args;
    // The publisher header is included only with WEBCFG_HAVE_PUBLISH, so the body below can't be
    // compiled without it. The command is still recognised and ends with status 4, as a local
    // failure.
    return fail(kFailed, "publish: this build has no publisher client library");
#else
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--ap", "--text", "--reload-in"}, p, error))
        return fail(kUsage, "publish: " + error);
    // Guarantees that rest[0] exists when the maep branch reads it.
    if (p.words.size() < 2) return fail(kUsage, "publish: expected maep|alarm|mgr-api ...");
    const std::string where = p.words[0];
    std::vector<std::string> rest(p.words.begin() + 1, p.words.end());
    bool ok = false;
    if (where == "maep") {
        std::vector<uint8_t> record;
        if (rest[0] == "cfgmgr") {
            int code = 0;
            // cfgmgr_code also takes a number, so "publish maep cfgmgr 4852" works like a word.
            if (rest.size() != 2 || !cfgmgr_code(rest[1], code))
                return fail(kUsage,
                            "publish maep cfgmgr: expected commit, restore, rollback or confirm");
            record = publish::maep_command_record(static_cast<uint16_t>(code));
        } else if (rest[0] == "alarm") {
            std::vector<uint8_t> alarm;
            // May be empty when nothing follows "alarm", and alarm_record refuses that.
            std::vector<std::string> words(rest.begin() + 1, rest.end());
            if (!alarm_record(words, p.flags, alarm, error))
                return fail(kUsage, "publish maep alarm: " + error);
            // The alarm record follows the 52-byte message header.
            record.assign(kMessageHeaderSize, 0);
            // The command stands in the first two bytes, high byte first: 8216 is 0x2018, stored
            // as 0x20, 0x18. The rest of the header stays zero.
            record[0] = static_cast<uint8_t>(kCmdAlarm >> 8);
            record[1] = static_cast<uint8_t>(kCmdAlarm & 0xFF);
            record.insert(record.end(), alarm.begin(), alarm.end());
        } else {
            return fail(kUsage, "publish maep: expected cfgmgr WORD or alarm CODE");
        }
        const auto r = publish::publish_maep(record);
        ok = r.ok;
        // Each branch leaves its result in `ok` and `error`, and the last line turns them into the
        // exit status.
        error = r.error;
    } else if (where == "alarm") {
        if (rest.size() != 1) return fail(kUsage, "publish alarm: expected one JSON text");
        const auto r = publish::publish_alarm(rest[0]);
        ok = r.ok;
        error = r.error;
    } else if (where == "mgr-api") {
        if (rest.size() != 1) return fail(kUsage, "publish mgr-api: expected one JSON text");
        // The text goes out unparsed, so neither its JSON nor its "sid" is checked here.
        const auto r = publish::publish_mgr_api(rest[0]);
        ok = r.ok;
        error = r.error;
    } else {
        return fail(kUsage, "publish: unknown socket '" + where + "' (maep, alarm or mgr-api)");
    }
    return ok ? kOk : fail(kFailed, error);
#endif
}

int cmd_peers(const std::vector<std::string>& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--file"}, p, error)) return fail(kUsage, "peers: " + error);
    // The default lies under CONFIG_PLUGIN_ROOT, while a path given with --file is used unchanged.
    const std::string file =
        p.flags.count("--file") ? p.flags["--file"] : devpaths::resolve(devpaths::kPeersFile);
    if (!p.words.empty() && p.words[0] == "generate" && p.words.size() <= 2) {
        // A file named as a word takes precedence over --file.
        const std::string path = p.words.size() == 2 ? p.words[1] : file;
        const vorn_result_t r = peers_generate(path.c_str());
        if (!r.ok)
            return fail(kFailed,
                        "cannot write " + path + ": " + std::strerror(static_cast<int>(r.value)));
        std::fprintf(stderr, "webcfg: peer directory written to %s\n", path.c_str());
        return kOk;
    }
    long long id = 0;
    // An ID that is no number fails this condition and falls through to the usage message.
    if (p.words.size() == 2 && p.words[0] == "lookup" && to_long(p.words[1], id)) {
        peer_s peer{};
        if (!peers_lookup2(file.c_str(), &peer, static_cast<int>(id)))
            return fail(kFailed, "peer " + p.words[1] + " is not in " + file);
        // The name and path are fixed-size fields that may be full without a closing NUL, so the
        // length is bounded by the field.
        const std::string name(peer.peer_name, strnlen(peer.peer_name, sizeof peer.peer_name));
        const std::string path(peer.socket_path,
                               strnlen(peer.socket_path, sizeof peer.socket_path));
        // One line with colons between the fields: peer id, secondary id, name, whether it has a
        // socket, and the socket path.
        std::printf("%u:%u:%s:%s:%s\n", peer.peer_id, peer.secondary_id, name.c_str(),
                    peer.has_socket ? "true" : "false", path.c_str());
        return kOk;
    }
    return fail(kUsage, "peers: expected 'generate [FILE]' or 'lookup ID [--file FILE]'");
}

int cmd_user(const std::vector<std::string>& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--file"}, p, error)) return fail(kUsage, "user: " + error);
    if (p.words.size() != 2 || p.words[0] != "add")
        return fail(kUsage, "user: expected 'add NAME [--file FILE]'");
    const std::string file =
        p.flags.count("--file") ? p.flags["--file"] : mgrsim::simulator::default_users_file();
    std::string password;
    // Read from standard input only. WEBCFG_PASSWORD is not consulted here, unlike for a login.
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    const mgrsim::users_result r = mgrsim::add_user(file, p.words[1], password);
    // A file that can't be read or written gives status 4, and any other refusal counts as bad
    // input with status 2.
    if (!r.ok) return fail(r.file_error ? kFailed : kUsage, r.error);
    std::fprintf(stderr, "webcfg: user '%s' saved in %s\n", p.words[1].c_str(), file.c_str());
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    globals g;
    // Set before the options are read, so that --socket can replace it.
    g.socket = devpaths::resolve(devpaths::kWebconfigdSocket);
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Global options are accepted only ahead of the command. The loop stops at the first other
    // word, and everything after that belongs to the command.
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h" || a == "help") {
            std::fputs(kUsageText, stdout);
            return kOk;
        } else if (a == "--socket" && i + 1 < args.size()) {
            g.socket = args[++i];
        } else if (a == "--timeout" && i + 1 < args.size()) {
            long long v = 0;
            // Zero is refused, because receive would then give up before waiting for any reply.
            if (!to_long(args[++i], v) || v <= 0) return fail(kUsage, "--timeout: seconds > 0");
            g.timeout_s = static_cast<int>(v);
        } else if (a.compare(0, 2, "--") == 0) {
            // Also reached when --socket or --timeout is the last argument and has no value, and
            // for the "--socket=PATH" form, which only the commands' own options support.
            return fail(kUsage, "unknown or incomplete option " + a + " (see --help)");
        } else {
            break;
        }
    }
    if (i >= args.size()) return fail(kUsage, "no command given (see --help)");
    const std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Help wins wherever it stands after the command, before anything is opened or sent. A text
    // argument that is exactly "-h" is therefore taken as a request for help.
    for (const auto& r : rest)
        if (r == "--help" || r == "-h") {
            std::fputs(kUsageText, stdout);
            return kOk;
        }

    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process, also
    // where MSG_NOSIGNAL isn't passed, as on standard output.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a wait returns on Ctrl-C
    sigaction(SIGINT, &sa, nullptr);
    // The handlers serve all commands, not just subscribe. A signal during a wait for a reply
    // makes receive fail with "interrupted", and the command ends with status 3.
    sigaction(SIGTERM, &sa, nullptr);

    // The first three commands talk to the daemon and need the socket and timeout in `g`. The
    // others work without them.
    if (command == "call") return cmd_call(g, rest);
    if (command == "send") return cmd_send(g, rest);
    if (command == "subscribe") return cmd_subscribe(g, rest);
    if (command == "publish") return cmd_publish(rest);
    if (command == "bus") return cmd_bus(rest);
    if (command == "peers") return cmd_peers(rest);
    if (command == "user") return cmd_user(rest);
    return fail(kUsage, "unknown command '" + command + "' (see --help)");
}
