#pragma once
// What a host may tell the plug-in through the process environment. Each
// variable has a default: a host that sets none (as the device's own host
// daemon does) gets the plug-in's defaults. webconfigd sets them from its
// flags before it loads the plug-in; a variable set by hand is left as it
// is when the flag is not given.
//
// Thread rules: constants only.

#include <cstdint>

namespace plugin_environment {

// Publisher connections each of the plug-in's three publisher sockets holds
// at once (webconfigd --max-publisher-connections).
inline constexpr char kMaxPublishers[] = "CONFIG_PLUGIN_MAX_PUBLISHERS";
inline constexpr uint32_t kMaxPublishersDefault = 64;
inline constexpr uint32_t kMaxPublishersMost = 1000000;

}  // namespace plugin_environment
