// webcfg call, send and subscribe: requests to webconfigd in one session.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "daemon_session.h"
#include "event_filter.h"
#include "json_depth.h"
#include "line_editor.h"
#include "terminal_text.h"

namespace webcfg {
namespace {

using json = nlohmann::json;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A request from METHOD and ARGS_JSON (may be empty), or from a whole
// request text (starting with '{'). False with `error` when it is not one.
bool make_request(const std::string& method, const std::string& args, json& request,
                  std::string& error) {
    // Deeper text parses, but writing it out again would overflow the stack.
    if (!json_depth_within(method) || !json_depth_within(args)) {
        error = "nested deeper than " + std::to_string(kMaxJsonDepth) +
                " levels (webconfigd refuses such a request)";
        return false;
    }
    if (!method.empty() && method[0] == '{') {
        if (!args.empty()) {
            error = "a whole request text takes nothing after it";
            return false;
        }
        request = json::parse(method, nullptr, false);
        if (!request.is_object()) {
            error = "not a JSON object: " + method;
            return false;
        }
        return true;
    }
    request = {{"method", method}};
    if (!args.empty()) {
        json a = json::parse(args, nullptr, false);
        if (a.is_discarded() || !a.is_object()) {
            error = "ARGS must be a JSON object, e.g. '{\"path\":\"/system\"}': " + args;
            return false;
        }
        request["args"] = std::move(a);
    }
    return true;
}

// "METHOD [ARGS_JSON]" or a request text, as typed on one line.
bool request_from_line(const std::string& line, json& request, std::string& error) {
    const std::string t = trim(line);
    if (t[0] == '{') return make_request(t, "", request, error);
    const auto space = t.find_first_of(" \t");
    const std::string method = t.substr(0, space);
    const std::string args = space == std::string::npos ? "" : trim(t.substr(space));
    return make_request(method, args, request, error);
}

// A request refused for want of a session when no --user was given: a
// bad command line (as for edit, get and subscribe), not the daemon's fault.
bool forgot_user(const json& reply, const globals& g) {
    if (g.user || !is_error(reply)) return false;
    return reply.dump().find("not logged in") != std::string::npos;
}

// Sends one request; prints the reply on stdout, the hint on stderr.
int run_request(daemon_session& s, const json& request) {
    json reply;
    const int rc = s.request(request, reply);
    if (rc == kConnect) return rc;
    print_line(reply.dump());
    if (rc == kReplyError) {
        const std::string h = hint_for(reply, s.options());
        if (!h.empty()) hint(h);
        if (forgot_user(reply, s.options())) return kUsage;
    }
    return rc;
}

// After a piped `call` stopped at line `stopped`: names the request lines
// of the rest of standard input, which were not run. Only what comes
// without a pause is read: a writer that goes on (tail -f, a generator)
// must not keep webcfg waiting once it has stopped; the rest is then named
// as such.
void report_skipped(int stopped, int number) {
    constexpr size_t kShown = 10;
    constexpr auto kPause = std::chrono::milliseconds(200);
    constexpr auto kAtMost = std::chrono::seconds(2);
    std::vector<int> shown;
    size_t skipped = 0;
    bool more = false;  // input may go on past what was read
    const auto end = std::chrono::steady_clock::now() + kAtMost;
    std::string line;
    for (;;) {
        // A pause of the writer, or a writer that never ends: stop reading
        // (a line the stream holds already is then part of "the rest").
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= end ||
            ::poll(&p, 1, static_cast<int>(kPause.count())) == 0) {
            more = true;
            break;
        }
        if (!std::getline(std::cin, line)) break;
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (shown.size() < kShown) shown.push_back(number);
        ++skipped;
    }
    if (skipped == 0 && !more) return;
    std::string list;
    for (size_t i = 0; i < shown.size(); ++i) list += (i ? ", " : "") + std::to_string(shown[i]);
    if (skipped > shown.size()) list += " and " + std::to_string(skipped - shown.size()) + " more";
    std::string what =
        skipped == 0 ? std::string() : std::string("line") + (skipped > 1 ? "s " : " ") + list;
    if (more) what += skipped == 0 ? "the rest of standard input" : ", and what followed";
    note("call: stopped at line " + std::to_string(stopped) + "; not run: " + what +
         " (--keep-going runs every line)");
}

void print_event(const std::string& text) {
    print_line(text);
}

const char kPromptHelp[] =
    "Type one request per line: METHOD [ARGS_JSON], e.g.\n"
    "  configuration.get {\"path\":\"/system\"}\n"
    "or a whole request text {\"method\":...}. Up/Down recall earlier lines;\n"
    "Ctrl-C drops the line; 'quit' or Ctrl-D ends the session.\n"
    "Methods (the session is this prompt's):\n"
    "  configuration.get {\"path\":P[,\"source\":\"running\"]}   a value (candidate by default)\n"
    "  configuration.is_changed                   candidate differs from running?\n"
    "  configuration.edit_mode.is_available       who holds the edit lock\n"
    "  configuration.edit_mode.enter [{\"take_over\":true}]\n"
    "  configuration.set {\"path\":P,\"value\":V}     in edit mode\n"
    "  configuration.commit [{\"confirm_timeout\":SEC}]\n"
    "  configuration.confirm                      keeps a commit made with confirm_timeout\n"
    "  configuration.rollback                     back to the configuration before the commit\n"
    "  configuration.restore                      the candidate back to the running one\n"
    "  configuration.edit_mode.leave\n"
    "  system.reload {\"delay\":SEC}               a reload SEC seconds from now\n"
    "  subscribe, unsubscribe                     events on this connection\n";

int interactive(daemon_session& s) {
    s.on_event(print_event);
    const raw_terminal raw(STDIN_FILENO);
    line_editor editor;
    const std::string prompt =
        (s.options().user ? *s.options().user + "@" : std::string()) + "webcfg> ";
    std::fputs("webcfg: connected; 'help' for help, 'quit' or Ctrl-D to end\n", stderr);
    while (!g_interrupted.load()) {
        const auto line = read_line(editor, STDIN_FILENO, STDOUT_FILENO, prompt);
        if (!line) break;
        const std::string t = trim(*line);
        if (t.empty()) continue;
        if (t == "quit" || t == "exit") break;
        if (t == "help") {
            std::fputs(kPromptHelp, stdout);
            continue;
        }
        json request;
        std::string error;
        if (!request_from_line(t, request, error)) {
            note(error);
            continue;
        }
        if (run_request(s, request) == kConnect) return kConnect;
    }
    return kOk;
}

}  // namespace

int cmd_call(globals g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user"}, {"--keep-going"}, p, error))
        return fail(kUsage, "call: " + error);
    if (p.has("--user")) g.user = p.get("--user");
    const bool keep_going = p.has("--keep-going");

    // The words: METHOD [ARGS_JSON] [call METHOD [ARGS_JSON]]...
    std::vector<json> requests;
    for (size_t i = 0; i < p.words.size();) {
        size_t j = i;
        while (j < p.words.size() && p.words[j] != "call") ++j;
        if (j - i < 1 || j - i > 2)
            return fail(kUsage, "call: expected METHOD [ARGS_JSON] before each 'call'");
        json request;
        if (!make_request(p.words[i], j - i == 2 ? p.words[i + 1] : "", request, error))
            return fail(kUsage, "call: " + error);
        requests.push_back(std::move(request));
        i = j + 1;
        if (j + 1 == p.words.size()) return fail(kUsage, "call: a request after 'call' is missing");
    }

    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    if (requests.empty() && ::isatty(STDIN_FILENO)) return interactive(s);

    int status = kOk;
    auto run = [&](const json& request) {
        const int rc = run_request(s, request);
        if (rc != kOk && status != kConnect) status = rc;
        return rc == kOk || (rc == kReplyError && keep_going);
    };
    if (!requests.empty()) {
        for (const auto& r : requests)
            if (!run(r)) break;
        return status;
    }
    // One request per line of standard input; '#' starts a comment line.
    std::string line;
    int number = 0;
    while (!g_interrupted.load() && std::getline(std::cin, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        json request;
        if (!request_from_line(t, request, error)) {
            note("call: line " + std::to_string(number) + ": " + error);
            report_skipped(number, number);
            return kUsage;
        }
        if (!run(request)) {
            if (status != kConnect) report_skipped(number, number);
            break;
        }
    }
    return status;
}

int cmd_send(globals g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user"}, {}, p, error)) return fail(kUsage, "send: " + error);
    if (p.has("--user")) g.user = p.get("--user");
    if (p.words.size() != 1) return fail(kUsage, "send: expected one request text");
    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    std::string reply;
    const int rc = s.request_text(p.words[0], reply);
    if (rc == kConnect) return rc;
    print_line(reply);
    if (rc == kReplyError) {
        const json parsed = json::parse(reply, nullptr, false);
        const std::string h = hint_for(parsed, g);
        if (!h.empty()) hint(h);
        if (forgot_user(parsed, g)) return kUsage;
    }
    return rc;
}

int cmd_subscribe(globals g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user", "--sub-id", "--count", "--wait", "--type", "--name"},
                     {"--polls"}, p, error))
        return fail(kUsage, "subscribe: " + error);
    if (p.has("--user")) g.user = p.get("--user");
    if (!p.words.empty())
        return fail(kUsage,
                    "subscribe: expected [--sub-id N] [--polls] [--type LIST] [--name LIST] "
                    "[--count N] [--wait SEC]");
    long long sub_id = 1;
    if (p.has("--sub-id") && !to_long(p.get("--sub-id"), sub_id))
        return fail(kUsage, "subscribe: --sub-id must be a number");
    long long count = 0;  // 0: no end by count
    if (p.has("--count") && (!to_long(p.get("--count"), count) || count <= 0))
        return fail(kUsage, "subscribe: --count must be a number of events > 0");
    long long wait_s = 0;  // 0: no end by time
    if (p.has("--wait") && (!to_long(p.get("--wait"), wait_s) || wait_s <= 0 || wait_s > 86400))
        return fail(kUsage, "subscribe: --wait: seconds, 1 to 86400");
    event_filter filter;
    filter.polls = p.has("--polls");
    if (p.has("--type")) filter.types = split_list(p.get("--type"));
    if (p.has("--name")) filter.names = split_list(p.get("--name"));
    if (!g.user) return fail(kUsage, "subscribe needs a session: use --user NAME (see --help)");
    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    // The host puts the session's own user into "args"."user".
    json reply;
    const int rc =
        s.request({{"method", "subscribe"}, {"sub_id", sub_id}, {"args", json::object()}}, reply);
    if (rc == kConnect) return rc;
    if (rc == kReplyError) return fail(kReplyError, "subscribe refused: " + reply.dump());
    note("subscribed " + reply.dump() + "; " +
         (filter.polls ? std::string() : "poll results hidden (--polls shows them); ") +
         "Ctrl-C ends");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    long long printed = 0;
    while (!g_interrupted.load()) {
        auto timeout = std::chrono::milliseconds(-1);
        if (wait_s > 0) {
            timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (timeout.count() <= 0) break;
        }
        const auto text = s.connection().receive(timeout, error);
        if (!text) {
            if (g_interrupted.load()) break;
            if (error.empty()) break;  // --wait ran out
            return fail(kConnect, error);
        }
        if (!wanted(filter, *text)) continue;
        print_line(*text);
        if (count > 0 && ++printed == count) return kOk;
    }
    if (count > 0 && !g_interrupted.load())
        return fail(kTimedOut, "subscribe: " + std::to_string(printed) + " of " +
                                   std::to_string(count) + " events in " + std::to_string(wait_s) +
                                   " s (--wait)");
    return kOk;
}

}  // namespace webcfg
