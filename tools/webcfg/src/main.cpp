// webcfg: command-line client of webconfigd and of the device's local
// interfaces (publisher sockets, IPC bus, peer directory, users file).
// Run as webcfg-publish, it is `webcfg publish`.
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "client.h"
#include "commands.h"
#include "device_paths.h"
#include "project_version.h"

namespace {

void on_signal(int) {
    webcfg::g_interrupted.store(true);
}

std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace webcfg;
    const std::string self = base_name(argv[0]);
    const bool publish_only = self == "webcfg-publish";
    if (publish_only) g_program = "webcfg-publish";

    globals g;
    g.socket = devpaths::resolve(devpaths::kWebconfigdSocket);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h" || (a == "help" && &a == &args[0])) {
            std::fputs(publish_only ? kPublishUsageText : kUsageText, stdout);
            return kOk;
        }
        if (a == "--version") {
            std::printf("%s\n", cp_version_line(g_program).c_str());
            return kOk;
        }
    }
    size_t i = 0;
    if (publish_only) {
        args.insert(args.begin(), "publish");
    } else {
        for (; i < args.size(); ++i) {
            const std::string& a = args[i];
            const bool has_value = i + 1 < args.size();
            if (a == "--socket" && has_value) {
                g.socket = args[++i];
                g.socket_given = true;
                sockaddr_in tcp{};
                std::string error;
                if (parse_target(g.socket, tcp, error) == target_kind::bad)
                    return fail(kUsage, error);
            } else if (a == "--user" && has_value) {
                g.user = args[++i];
            } else if (a == "--password-file" && has_value) {
                g.password_file = args[++i];
            } else if (a == "--timeout" && has_value) {
                long long v = 0;
                if (!to_long(args[++i], v) || v <= 0 || v > 86400)
                    return fail(kUsage, "--timeout: seconds, 1 to 86400");
                g.timeout_s = static_cast<int>(v);
            } else if (a.compare(0, 2, "--") == 0) {
                return fail(kUsage, "unknown or incomplete option " + a + " (see --help)");
            } else {
                break;
            }
        }
    }
    if (i >= args.size()) return fail(kUsage, "no command given (see --help)");
    const std::string command = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a wait returns on Ctrl-C
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (command == "call") return cmd_call(g, rest);
    if (command == "edit") return cmd_edit(g, rest);
    if (command == "get") return cmd_get(g, rest);
    if (command == "send") return cmd_send(g, rest);
    if (command == "subscribe") return cmd_subscribe(g, rest);
    if (command == "publish") return cmd_publish(rest);
    if (command == "bus") return cmd_bus(rest);
    if (command == "alarms") return cmd_alarms(rest);
    if (command == "peers") return cmd_peers(rest);
    if (command == "user") return cmd_user(g, rest);
    return fail(kUsage, "unknown command '" + command + "' (see --help)");
}
