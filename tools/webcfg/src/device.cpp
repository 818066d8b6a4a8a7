// webcfg bus, alarms, peers and user: the IPC bus, the alarm names, the peer
// directory and the users file of the device.
#include <fnmatch.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "alarm-records.h"
#include "alarm_input.h"
#include "alarm_names.h"
#include "commands.h"
#include "device_paths.h"
#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"
#include "password.h"
#include "peers.h"
#include "vorn.h"

namespace webcfg {

int cmd_bus(const words& args) {
    parsed_args p;
    std::string error;
    std::vector<std::string> with_value = kAlarmFlags;
    with_value.push_back("--from");
    if (!parse_flags(args, with_value, {}, p, error)) return fail(kUsage, "bus: " + error);
    if (p.words.size() < 2) return fail(kUsage, "bus: expected cfgmgr WORD or alarm CODE");
    const std::string kind = p.words[0];
    const std::vector<std::string> rest(p.words.begin() + 1, p.words.end());
    int command = 0;
    std::vector<uint8_t> payload;
    long long from = kind == "cfgmgr" ? 2 : 29;  // the cfgmgr and apmgr peers
    if (p.has("--from") && (!to_long(p.get("--from"), from) || from < 0 || from > UINT32_MAX))
        return fail(kUsage, "bus: --from must be a peer id");
    if (kind == "cfgmgr") {
        for (const auto& f : kAlarmFlags)
            if (p.has(f)) return fail(kUsage, "bus cfgmgr: " + f + " applies to alarms only");
        if (rest.size() != 1 || !cfgmgr_code(rest[0], command))
            return fail(kUsage,
                        "bus cfgmgr: expected commit, restore, rollback, confirm or a code");
    } else if (kind == "alarm") {
        command = kCmdAlarm;
        alarm_input in;
        if (!parse_alarm(rest, p, static_cast<long long>(std::time(nullptr)), in, error))
            return refused_alarm("bus alarm: " + error);
        payload = alarm_record(in);
    } else {
        return fail(kUsage, "bus: unknown kind '" + kind + "' (cfgmgr or alarm)");
    }
    vorn_opts_t opts;
    vorn_opts_init(&opts, 1);
    opts.own_peer_id = static_cast<uint32_t>(from);
    opts.log = vorn_log_null;
    const vorn_result_t init = vorn_init(1, 1, &opts);
    if (!init.ok)
        return fail(kFailed, "cannot join the IPC bus as peer " + std::to_string(from) + ": " +
                                 std::strerror(static_cast<int>(init.value)) +
                                 " (is the peer directory written? see 'webcfg peers generate')" +
                                 root_hint());
    auto handle = reinterpret_cast<vorn_handle_t>(init.value);
    const vorn_result_t sent = vorn_msg_send(
        handle, 60, command, payload.empty() ? nullptr : payload.data(), payload.size());
    vorn_deinit(handle);
    if (!sent.ok)
        return fail(kFailed, "sending to peer 60 failed: " +
                                 std::string(std::strerror(static_cast<int>(sent.value))) +
                                 " (is webconfigd running with the plug-in?)" + root_hint());
    return kOk;
}

int cmd_alarms(const words& args) {
    if (args.size() > 1) return fail(kUsage, "alarms: expected [PATTERN]");
    size_t count = 0;
    const alarm_name_entry_t* table = alarm_code_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (!args.empty() && fnmatch(args[0].c_str(), table[i].name, 0) != 0) continue;
        std::printf("%u %s\n", table[i].code, table[i].name);
    }
    return kOk;
}

int cmd_peers(const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--file"}, {}, p, error)) return fail(kUsage, "peers: " + error);
    const std::string file =
        p.has("--file") ? p.get("--file") : devpaths::resolve(devpaths::kPeersFile);
    if (!p.words.empty() && p.words[0] == "generate" && p.words.size() <= 2) {
        const std::string path = p.words.size() == 2 ? p.words[1] : file;
        const vorn_result_t r = peers_generate(path.c_str());
        if (!r.ok)
            return fail(kFailed,
                        "cannot write " + path + ": " + std::strerror(static_cast<int>(r.value)));
        note("peer directory written to " + path);
        return kOk;
    }
    long long id = 0;
    if (p.words.size() == 2 && p.words[0] == "lookup" && to_long(p.words[1], id)) {
        peer_s peer{};
        if (!peers_lookup2(file.c_str(), &peer, static_cast<int>(id)))
            return fail(kFailed, "peer " + p.words[1] + " is not in " + file);
        const std::string name(peer.peer_name, strnlen(peer.peer_name, sizeof peer.peer_name));
        const std::string path(peer.socket_path,
                               strnlen(peer.socket_path, sizeof peer.socket_path));
        std::printf("%u:%u:%s:%s:%s\n", peer.peer_id, peer.secondary_id, name.c_str(),
                    peer.has_socket ? "true" : "false", path.c_str());
        return kOk;
    }
    return fail(kUsage, "peers: expected 'generate [FILE]' or 'lookup ID [--file FILE]'");
}

int cmd_user(const globals& g, const words& args) {
    parsed_args p;
    std::string error;
    if (!parse_flags(args, {"--file", "--password-file"}, {}, p, error))
        return fail(kUsage, "user: " + error);
    if (p.words.size() != 2 || p.words[0] != "add")
        return fail(kUsage, "user: expected 'add NAME [--file FILE]'");
    const std::string file =
        p.has("--file") ? p.get("--file") : mgrsim::simulator::default_users_file();
    std::optional<std::string> password_file = g.password_file;
    if (p.has("--password-file")) password_file = p.get("--password-file");
    const auto password =
        obtain_password(password_file, "New password for " + p.words[1] + ": ", true);
    if (!password.ok) return fail(kUsage, "user add: " + password.error);
    size_t characters = 0;
    for (const char c : password.password)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (characters < kMinPasswordLength)
        return fail(kUsage, "user add: the password is shorter than " +
                                std::to_string(kMinPasswordLength) + " characters");
    const mgrsim::users_result r = mgrsim::add_user(file, p.words[1], password.password);
    if (!r.ok) return fail(r.file_error ? kFailed : kUsage, r.error);
    note("user '" + p.words[1] + "' saved in " + file);
    return kOk;
}

}  // namespace webcfg
