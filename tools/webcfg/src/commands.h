#pragma once
// The webcfg commands. Each takes the words after its name and returns the
// exit status (see cli.h).
//
// Thread rules: main thread only.

#include <cstddef>
#include <string>
#include <vector>

#include "cli.h"

namespace webcfg {

using words = std::vector<std::string>;

// Talking to webconfigd, one session per run (requests.cpp, edit.cpp).
int cmd_call(globals g, const words& args);
int cmd_send(globals g, const words& args);
int cmd_subscribe(globals g, const words& args);
int cmd_edit(const globals& g, const words& args);
int cmd_get(const globals& g, const words& args);

// The device's local interfaces (publish.cpp, device.cpp).
int cmd_publish(const words& args);
int cmd_bus(const words& args);
int cmd_alarms(const words& args);
int cmd_peers(const words& args);
int cmd_user(const globals& g, const words& args);

// The shortest password `user add` stores, in characters (UTF-8 code points).
constexpr size_t kMinPasswordLength = 8;

// The configuration manager's notification for commit, restore, rollback,
// confirm or a 16-bit code.
bool cfgmgr_code(const std::string& word, int& code);

// The whole help text, and webcfg-publish's.
extern const char kUsageText[];
extern const char kPublishUsageText[];

}  // namespace webcfg
