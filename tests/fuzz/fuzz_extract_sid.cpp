// Fuzz target: extract_sid_from_message on any text, NUL bytes included.
//
// Besides "no crash, no exception": the text is left as it was (it is what
// gets delivered); a text with a NUL byte names no valid session; and a
// session id other than -127 is the integer member "sid" of the JSON
// object that the text is.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "kvn_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nlohmann::json;
    const std::string original(reinterpret_cast<const char*>(data), size);
    std::string text = original;
    int sid = 0;
    try {
        sid = extract_sid_from_message(text);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "extract_sid_from_message threw: %s", e.what());
    }
    FUZZ_CHECK(text == original, "the message text was changed");
    if (original.find('\0') != std::string::npos)
        FUZZ_CHECK(sid == kvn::kInvalidSid, "a text with a NUL byte gave session %d", sid);
    if (sid == kvn::kInvalidSid) return 0;
    const json doc = json::parse(original, nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc.contains("sid") && doc["sid"].is_number_integer(),
               "session %d from a text without an integer \"sid\"", sid);
    FUZZ_CHECK(doc["sid"].get<int64_t>() == sid, "session %d, but \"sid\" is %s", sid,
               doc["sid"].dump().c_str());
    return 0;
}
