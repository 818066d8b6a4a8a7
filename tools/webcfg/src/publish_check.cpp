#include "publish_check.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kvn_helpers.h"
#include "utf8.h"

namespace webcfg {

std::optional<std::string> undeliverable(const std::string& text, text_socket where) {
    const auto at = text.find_first_of("\x05\x07");
    if (at != std::string::npos) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
        return "it holds the byte " + std::string(byte) + " at offset " + std::to_string(at) +
               " (bytes 0x05 and 0x07 make the client delimiter; the plug-in drops such texts)";
    }
    if (!valid_utf8(text)) return std::string("it is not valid UTF-8 (the plug-in drops it)");
    // nlohmann's parser passes over a leading byte order mark; JSON and
    // the clients' parsers do not.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        return std::string(
            "it begins with a byte order mark, which is no JSON (clients read every event as "
            "JSON)");
    if (nlohmann::json::parse(text, nullptr, false).is_discarded())
        return std::string("it is not a JSON text (clients read every event as JSON)");
    if (where == text_socket::mgr_api) {
        std::string copy = text;
        if (extract_sid_from_message(copy) == kvn::kInvalidSid)
            return std::string(
                "it names no session: the plug-in delivers a JSON object with an integer "
                "\"sid\" (-1: every subscriber), see --sid");
    }
    return std::nullopt;
}

}  // namespace webcfg
