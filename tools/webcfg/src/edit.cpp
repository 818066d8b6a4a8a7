// webcfg edit and get: a configuration change, or a look at one value, in
// one session.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "daemon_session.h"
#include "terminal_text.h"

namespace webcfg {
namespace {

using json = nlohmann::json;

// Prints the reply of a step; on an error also the hint. The step's status.
int step(daemon_session& s, const json& request, const char* what) {
    json reply;
    const int rc = s.request(request, reply);
    if (rc == kConnect) return rc;
    if (rc == kReplyError) {
        note(std::string(what) + " failed: " + reply.dump());
        const std::string h = hint_for(reply, s.options());
        if (!h.empty()) hint(h);
        return rc;
    }
    print_line(reply.dump());
    return kOk;
}

}  // namespace

int cmd_edit(const globals& g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--confirm-timeout"}, {"--commit", "--take-over"}, p, error))
        return fail(kUsage, "edit: " + error);
    // The words: set PATH VALUE [set PATH VALUE]...
    std::vector<std::pair<std::string, json>> changes;
    for (size_t i = 0; i < p.words.size(); i += 3) {
        if (p.words[i] != "set" || i + 2 >= p.words.size())
            return fail(kUsage, "edit: expected set PATH VALUE [set PATH VALUE]... [--commit]");
        json value = json::parse(p.words[i + 2], nullptr, false);
        if (value.is_discarded())
            return fail(kUsage,
                        "edit: VALUE must be JSON, e.g. '\"gw-1\"' for a text, 42 or "
                        "true: " +
                            p.words[i + 2]);
        changes.emplace_back(p.words[i + 1], std::move(value));
    }
    if (changes.empty() && !p.has("--commit"))
        return fail(kUsage, "edit: nothing to do: give set PATH VALUE and/or --commit");
    long long confirm_timeout = 0;
    if (p.has("--confirm-timeout")) {
        if (!p.has("--commit")) return fail(kUsage, "edit: --confirm-timeout goes with --commit");
        if (!to_long(p.get("--confirm-timeout"), confirm_timeout) || confirm_timeout <= 0)
            return fail(kUsage, "edit: --confirm-timeout must be a number of seconds > 0");
    }
    if (!g.user) return fail(kUsage, "edit needs a session: use --user NAME (see --help)");

    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    json enter = {{"method", "configuration.edit_mode.enter"}, {"args", json::object()}};
    if (p.has("--take-over")) enter["args"]["take_over"] = true;
    if (const int rc = step(s, enter, "entering edit mode")) return rc;

    int status = kOk;
    for (const auto& [path, value] : changes) {
        status =
            step(s, {{"method", "configuration.set"}, {"args", {{"path", path}, {"value", value}}}},
                 ("set " + path).c_str());
        if (status != kOk) break;
    }
    if (status == kOk && p.has("--commit")) {
        json commit = {{"method", "configuration.commit"}, {"args", json::object()}};
        if (confirm_timeout > 0) commit["args"]["confirm_timeout"] = confirm_timeout;
        status = step(s, commit, "commit");
        if (status == kOk && confirm_timeout > 0)
            note("committed; confirm within " + std::to_string(confirm_timeout) +
                 " s with 'webcfg --user " + *g.user +
                 " call configuration.confirm', or it is rolled back");
    } else if (status == kOk) {
        note(
            "the changes are in the candidate configuration, not yet running; commit them "
            "with --commit");
    }
    if (status != kConnect) {
        // Leaving is also what a failed step needs: the lock must not stay.
        const int left =
            step(s, {{"method", "configuration.edit_mode.leave"}}, "leaving edit mode");
        if (status == kOk) status = left;
    }
    return status;
}

int cmd_get(const globals& g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {}, {"--running"}, p, error)) return fail(kUsage, "get: " + error);
    if (p.words.size() != 1) return fail(kUsage, "get: expected PATH [--running]");
    if (!g.user) return fail(kUsage, "get needs a session: use --user NAME (see --help)");
    daemon_session s(g);
    if (const int rc = s.open()) return rc;
    json reply;
    const json request = {
        {"method", "configuration.get"},
        {"args", {{"path", p.words[0]}, {"source", p.has("--running") ? "running" : "candidate"}}}};
    const int rc = s.request(request, reply);
    if (rc == kConnect) return rc;
    if (rc == kReplyError) {
        note("get " + p.words[0] + " failed: " + reply.dump());
        const std::string h = hint_for(reply, g);
        if (!h.empty()) hint(h);
        return rc;
    }
    // The value alone, as JSON: what a script wants.
    const json& data = reply.contains("data") ? reply["data"] : reply;
    print_line((data.contains("value") ? data["value"] : data).dump());
    return kOk;
}

}  // namespace webcfg
