#pragma once
// Whether a text given to `webcfg publish alarm|mgr-api` would reach the
// plug-in's clients. The plug-in drops, with a line in its log only, a text
// that holds a 0x05 or 0x07 byte (the client delimiter is made of them) or
// that is not valid UTF-8; a mgr-api text that names no session goes
// nowhere; and a text that is not JSON reaches clients that read every event
// as JSON. webcfg refuses such a text, so that the user learns it at once.
//
// Thread rules: any thread; no state.

#include <optional>
#include <string>

namespace webcfg {

enum class text_socket { alarm, mgr_api };

// Why `text` would not be delivered as an event, or nothing when it would.
std::optional<std::string> undeliverable(const std::string& text, text_socket where);

}  // namespace webcfg
