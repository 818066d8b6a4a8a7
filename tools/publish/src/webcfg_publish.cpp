// webcfg-publish: writes one message to one of the plug-in's event sockets.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alarm_names.h"
#include "publish_client.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  webcfg-publish alarm TEXT\n"
    "      TEXT and a NUL to /var/sockets/vorn_webs_alarm.sock\n"
    "  webcfg-publish maep --command CODE\n"
    "      a configuration-manager record (4852 commit, 4858 restore,\n"
    "      4859 rollback, 4860 confirm) to /var/sockets/maep_webs.sock\n"
    "  webcfg-publish maep --alarm CODE|NAME [--time-before-reload N]\n"
    "                      [--ap-id ID] [--message TEXT]\n"
    "      an alarm record (command 8216) to /var/sockets/maep_webs.sock\n"
    "  webcfg-publish mgr-api --sid SID [JSON-OBJECT]\n"
    "      the object with \"sid\" set (-1: every subscriber) to\n"
    "      /var/sockets/mgr_api_ws.sock\n"
    "  webcfg-publish mgr-api --raw TEXT\n"
    "      TEXT as it stands to /var/sockets/mgr_api_ws.sock\n"
    "Paths are resolved under CONFIG_PLUGIN_ROOT when it is set.\n"
    "Exit status: 0 published, 1 not published, 2 usage error.\n";

// Returns the exit status, so a caller can report and leave in one statement.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "webcfg-publish: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Base 0 lets codes be written in decimal, hex or octal: "4852" and "0x12F4" are the same code,
// and "010" is 8. `out` is written only on success, so a caller's default survives a refusal.
bool parse_long(const std::string& text, long long min, long long max, long long* out) {
    // strtoll would read an empty text as 0 with nothing left over, which the checks below would
    // accept.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

int report(const publish::outcome& result) {
    if (result.ok) return 0;
    std::fprintf(stderr, "webcfg-publish: %s\n", result.error.c_str());
    return 1;
}

int run_maep(const std::vector<std::string>& args) {
    // -1 means "not given". The range check on --command allows 0 to 65535 only, so no given code
    // can be mistaken for it.
    long long command = -1;
    std::string alarm;
    long long time_before_reload = 0;
    std::string ap_id, message;
    bool have_alarm = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each option of this command takes a value, so the check comes before the name is looked
        // at. A lone last word is thus reported as lacking a value even when the option is
        // unknown.
        if (i + 1 >= args.size()) return usage_error("option " + a + " needs a value");
        // The value is taken as it stands, even if it begins with "--". When an option is
        // repeated, the last value wins.
        const std::string& v = args[++i];
        if (a == "--command") {
            if (!parse_long(v, 0, 0xFFFF, &command))
                return usage_error("--command: not a 16-bit code: " + v);
        } else if (a == "--alarm") {
            alarm = v;
            have_alarm = true;
        } else if (a == "--time-before-reload") {
            if (!parse_long(v, INT32_MIN, INT32_MAX, &time_before_reload))
                return usage_error("--time-before-reload: not a 32-bit integer: " + v);
        } else if (a == "--ap-id") {
            ap_id = v;
        } else if (a == "--message") {
            message = v;
        } else {
            return usage_error("unknown option for maep: " + a);
        }
    }
    // The two sides are equal when both options were given or neither was, and both cases are
    // errors. Exactly one of them passes.
    if ((command >= 0) == have_alarm) return usage_error("maep: give either --command or --alarm");
    if (command >= 0)
        return report(
            publish::publish_maep(publish::maep_command_record(static_cast<uint16_t>(command))));
    long long code = 0;
    uint32_t named = 0;
    // The name table is asked first, and 0 means found. Only a text that is no name is read as a
    // number.
    if (alarm_code_from_name(alarm.c_str(), &named) == 0) {
        code = named;
    } else if (!parse_long(alarm, 0, UINT32_MAX, &code)) {
        return usage_error("--alarm: neither an alarm name nor a 32-bit code: " + alarm);
    }
    // The casts lose nothing, because parse_long has already held both numbers to the 32-bit
    // ranges.
    return report(publish::publish_maep(publish::maep_alarm_record(
        static_cast<uint32_t>(code), static_cast<int32_t>(time_before_reload), ap_id, message)));
}

int run_mgr_api(const std::vector<std::string>& args) {
    // The raw form skips the JSON check and the "sid" step, so the text needs its own "sid" if the
    // server is to find one.
    if (args.size() == 2 && args[0] == "--raw") return report(publish::publish_mgr_api(args[1]));
    if ((args.size() != 2 && args.size() != 3) || args[0] != "--sid")
        return usage_error("mgr-api: give --sid SID [JSON-OBJECT] or --raw TEXT");
    long long sid = 0;
    if (!parse_long(args[1], INT32_MIN, INT32_MAX, &sid))
        return usage_error("--sid: not a 32-bit integer: " + args[1]);
    nlohmann::json body = nlohmann::json::object();
    if (args.size() == 3) {
        // With exceptions off, malformed text gives a discarded value, which is not an object
        // either. The one test below thus covers bad JSON and wrong types, and mgr_api_text is
        // never handed a body it would throw on.
        body = nlohmann::json::parse(args[2], nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) return usage_error("mgr-api: not a JSON object: " + args[2]);
    }
    return report(
        publish::publish_mgr_api(publish::mgr_api_text(static_cast<int>(sid), std::move(body))));
}

}  // namespace

int main(int argc, char** argv) {
    // This must come before `args` is built, since argv + 2 would lie past argv + argc with no
    // arguments.
    if (argc < 2) return usage_error("no socket named");
    const std::string what = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (what == "-h" || what == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (what == "alarm") {
        // A text with spaces has to be quoted in the shell to arrive as one argument.
        if (args.size() != 1) return usage_error("alarm: give exactly one TEXT");
        return report(publish::publish_alarm(args[0]));
    }
    if (what == "maep") return run_maep(args);
    if (what == "mgr-api") return run_mgr_api(args);
    return usage_error("unknown socket: " + what);
}
