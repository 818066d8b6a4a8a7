// Event text of the configuration manager's four notifications.
#include <nlohmann/json.hpp>

#include "alarm-handler.h"

// Maps each command code to an event name; cfgmgr2jsonString pairs that name with the state word
// from the second table and serialises both as one JSON event.
const std::map<int, std::string> cfgmgr_event_names = {
    {kCmdCfgmgrApplied, "CFGMGR_CONFIG_APPLIED"},
    {kCmdCfgmgrRestore, "CFGMGR_CONFIG_RESTORE"},
    {kCmdCfgmgrRollback, "CFGMGR_CONFIG_ROLLBACK"},
    {kCmdCfgmgrConfirm, "CFGMGR_CONFIG_CONFIRM"},
};

// Must hold the same keys as cfgmgr_event_names, since a code found in only one table yields the
// empty text.
const std::map<int, std::string> cfgmgr_event_states = {
    {kCmdCfgmgrApplied, "commit"},
    {kCmdCfgmgrRestore, "restore"},
    {kCmdCfgmgrRollback, "rollback"},
    {kCmdCfgmgrConfirm, "confirm"},
};

std::string cfgmgr2jsonString(int command) {
    const auto name = cfgmgr_event_names.find(command);
    const auto state = cfgmgr_event_states.find(command);
    if (name == cfgmgr_event_names.end() || state == cfgmgr_event_states.end()) return {};
    nlohmann::json info = nlohmann::json::array();
    // For 4858 the single info entry has key "configuration" and data.state "restore", under the
    // name CFGMGR_CONFIG_RESTORE.
    info.push_back({{"key", "configuration"}, {"data", {{"state", state->second}}}});
    const nlohmann::json event = {{"type", command}, {"name", name->second}, {"info", info}};
    // ASCII only: serialisation cannot fail.
    return event.dump();
}
