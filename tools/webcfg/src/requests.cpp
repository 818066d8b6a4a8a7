// webcfg call, send and subscribe: requests to webconfigd in one session.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "daemon_session.h"
#include "line_editor.h"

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

// Sends one request; prints the reply on stdout, the hint on stderr.
int run_request(daemon_session& s, const json& request) {
    json reply;
    const int rc = s.request(request, reply);
    if (rc == kConnect) return rc;
    std::printf("%s\n", reply.dump().c_str());
    std::fflush(stdout);
    if (rc == kReplyError) {
        const std::string h = hint_for(reply, s.options());
        if (!h.empty()) hint(h);
    }
    return rc;
}

void print_event(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

const char kPromptHelp[] =
    "Type one request per line: METHOD [ARGS_JSON], e.g.\n"
    "  configuration.get {\"path\":\"/system\"}\n"
    "or a whole request text {\"method\":...}. Up/Down recall earlier lines;\n"
    "Ctrl-C drops the line; 'quit' or Ctrl-D ends the session.\n";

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
        if (!request_from_line(t, request, error))
            return fail(kUsage, "call: line " + std::to_string(number) + ": " + error);
        if (!run(request)) break;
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
    std::printf("%s\n", reply.c_str());
    if (rc == kReplyError) {
        const std::string h = hint_for(json::parse(reply, nullptr, false), g);
        if (!h.empty()) hint(h);
    }
    return rc;
}

int cmd_subscribe(globals g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--user", "--sub-id"}, {}, p, error))
        return fail(kUsage, "subscribe: " + error);
    if (p.has("--user")) g.user = p.get("--user");
    if (!p.words.empty()) return fail(kUsage, "subscribe: expected [--sub-id N]");
    if (!g.user) return fail(kUsage, "subscribe needs a session: use --user NAME (see --help)");
    long long sub_id = 1;
    if (p.has("--sub-id") && !to_long(p.get("--sub-id"), sub_id))
        return fail(kUsage, "subscribe: --sub-id must be a number");
    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    // The host puts the session's own user into "args"."user".
    json reply;
    const int rc =
        s.request({{"method", "subscribe"}, {"sub_id", sub_id}, {"args", json::object()}}, reply);
    if (rc == kConnect) return rc;
    if (rc == kReplyError) return fail(kReplyError, "subscribe refused: " + reply.dump());
    note("subscribed " + reply.dump() + "; Ctrl-C ends");
    while (!g_interrupted.load()) {
        const auto text = s.connection().receive(std::chrono::milliseconds(-1), error);
        if (!text) {
            if (g_interrupted.load()) break;
            return fail(kConnect, error);
        }
        std::fwrite(text->data(), 1, text->size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return kOk;
}

}  // namespace webcfg
