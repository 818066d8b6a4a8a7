// webcfg publish: one message on one of the plug-in's event sockets, as the
// device's own publishers write them. webcfg-publish is the same command.
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "alarm-records.h"
#include "alarm_input.h"
#include "commands.h"
#include "publish_check.h"
#include "publish_client.h"

namespace webcfg {
namespace {

// Refuses the flags that `kind` does not read (they would be lost).
bool only_flags(const parsed_args& p, const std::vector<std::string>& allowed,
                const std::string& kind, std::string& error) {
    for (const auto& [flag, value] : p.flags) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || a == flag;
        if (!ok) {
            error = flag + " does not apply to " + kind;
            return false;
        }
    }
    return true;
}

// kUsage with the reason when `text` would not reach a client, unless
// --force asks for it as it is (for tests of the plug-in's refusals).
int refuse_undeliverable(const parsed_args& p, const std::string& text, text_socket where) {
    if (p.has("--force")) return kOk;
    const auto why = undeliverable(text, where);
    if (!why) return kOk;
    note("publish: not sent: " + *why);
    hint("--force sends it all the same");
    return kUsage;
}

int delivered(const publish::outcome& r) {
    return r.ok ? kOk : fail(kFailed, r.error + root_hint());
}

}  // namespace

// The four configuration-manager notifications by word or code.
bool cfgmgr_code(const std::string& word, int& code) {
    static const std::map<std::string, int> known = {{"commit", kCmdCfgmgrApplied},
                                                     {"restore", kCmdCfgmgrRestore},
                                                     {"rollback", kCmdCfgmgrRollback},
                                                     {"confirm", kCmdCfgmgrConfirm}};
    const auto it = known.find(word);
    if (it != known.end()) {
        code = it->second;
        return true;
    }
    long long v = 0;
    if (!to_long(word, v) || v < 0 || v > 65535) return false;
    code = static_cast<int>(v);
    return true;
}

int cmd_publish(const words& args) {
    parsed_args p;
    std::string error;
    std::vector<std::string> with_value = kAlarmFlags;
    with_value.push_back("--sid");
    if (!parse_flags(args, with_value, {"--force"}, p, error))
        return fail(kUsage, "publish: " + error);
    if (p.words.empty())
        return fail(kUsage, "publish: expected alarm, maep or mgr-api (see --help)");
    const std::string where = p.words[0];
    const std::vector<std::string> rest(p.words.begin() + 1, p.words.end());

    if (where == "alarm") {
        if (!only_flags(p, {"--force"}, "publish alarm", error))
            return fail(kUsage, "publish: " + error);
        if (rest.size() != 1) return fail(kUsage, "publish alarm: expected one TEXT");
        if (const int rc = refuse_undeliverable(p, rest[0], text_socket::alarm)) return rc;
        return delivered(publish::publish_alarm(rest[0]));
    }
    if (where == "mgr-api") {
        if (!only_flags(p, {"--sid", "--force"}, "publish mgr-api", error))
            return fail(kUsage, "publish: " + error);
        if (rest.size() > 1 || (rest.empty() && !p.has("--sid")))
            return fail(kUsage, "publish mgr-api: expected [--sid SID] TEXT");
        if (!p.has("--sid")) {
            if (const int rc = refuse_undeliverable(p, rest[0], text_socket::mgr_api)) return rc;
            return delivered(publish::publish_mgr_api(rest[0]));
        }
        long long sid = 0;
        if (!to_long(p.get("--sid"), sid) || sid < INT32_MIN || sid > INT32_MAX)
            return fail(kUsage, "publish mgr-api: --sid must be a 32-bit number (-1: everyone)");
        nlohmann::json body = nlohmann::json::object();
        if (!rest.empty()) {
            body = nlohmann::json::parse(rest[0], nullptr, false);
            if (!body.is_object())
                return fail(kUsage,
                            "publish mgr-api: with --sid, TEXT must be a JSON object: " + rest[0]);
        }
        return delivered(
            publish::publish_mgr_api(publish::mgr_api_text(static_cast<int>(sid), body)));
    }
    if (where != "maep")
        return fail(kUsage, "publish: unknown socket '" + where + "' (alarm, maep or mgr-api)");
    if (!rest.empty() && rest[0] == "cfgmgr") {
        if (!only_flags(p, {}, "publish maep cfgmgr", error))
            return fail(kUsage, "publish: " + error);
        int code = 0;
        if (rest.size() != 2 || !cfgmgr_code(rest[1], code))
            return fail(kUsage,
                        "publish maep cfgmgr: expected commit, restore, rollback, confirm or a "
                        "16-bit code");
        return delivered(
            publish::publish_maep(publish::maep_command_record(static_cast<uint16_t>(code))));
    }
    if (!rest.empty() && rest[0] == "alarm") {
        if (!only_flags(p, kAlarmFlags, "publish maep alarm", error))
            return fail(kUsage, "publish: " + error);
        alarm_input in;
        const std::vector<std::string> code(rest.begin() + 1, rest.end());
        if (!parse_alarm(code, p, static_cast<long long>(std::time(nullptr)), in, error))
            return refused_alarm("publish maep alarm: " + error);
        return delivered(publish::publish_maep(
            publish::maep_alarm_record(in.code, in.time_before_reload, in.ap_id, in.message_text)));
    }
    return fail(kUsage, "publish maep: expected cfgmgr WORD or alarm CODE|NAME");
}

}  // namespace webcfg
