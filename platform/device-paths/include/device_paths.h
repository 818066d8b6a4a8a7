#pragma once
// Device paths under a root prefix.
//
// Every fixed path of the device ("/var/sockets/...", "/var/lib/vorn/peers")
// is resolved under the directory named by the environment variable
// CONFIG_PLUGIN_ROOT, so that tests and the demo run in a private tree
// without root privileges. An unset or empty variable means "/": the path is
// used as it stands. The variable is read once, at the first call.
//
// Thread rules: any thread.

#include <string>

namespace devpaths {

// The root prefix without a trailing slash; empty for "/".
const std::string& root();

// root() + path. `path` must be absolute (start with '/').
std::string resolve(const std::string& path);

// The device's fixed paths, as the device names them (before resolve()).
inline constexpr const char* kMaepSocket = "/var/sockets/maep_webs.sock";
inline constexpr const char* kAlarmSocket = "/var/sockets/vorn_webs_alarm.sock";
inline constexpr const char* kMgrApiWsSocket = "/var/sockets/mgr_api_ws.sock";
inline constexpr const char* kMgrApiSocket = "/var/sockets/mgr_api.sock";
inline constexpr const char* kVornWebsSocket = "/var/sockets/vorn_webs.sock";
inline constexpr const char* kWebconfigdSocket = "/var/sockets/webconfigd.sock";
inline constexpr const char* kPeersFile = "/var/lib/vorn/peers";
inline constexpr const char* kSocketsDir = "/var/sockets";

}  // namespace devpaths
