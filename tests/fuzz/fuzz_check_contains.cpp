// Fuzz target: check_contains on a request and a member list, both
// JSON, given as one input "REQUEST<NUL>SPEC". Inputs whose parts are not
// JSON are skipped (the helper only ever sees parsed documents).
//
// Besides "no crash, no exception": on success the error reply is left
// untouched; on failure it is the common error reply; a member list that
// is not an object always fails; an empty one always succeeds.
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "kvn_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nlohmann::json;
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, size);
    if (!nul) return 0;
    const size_t split = static_cast<size_t>(static_cast<const char*>(nul) - text);
    const json request = json::parse(std::string(text, split), nullptr, false, false);
    const json spec =
        json::parse(std::string(text + split + 1, size - split - 1), nullptr, false, false);
    if (request.is_discarded() || spec.is_discarded()) return 0;

    json errors = json::object();
    bool ok = false;
    try {
        ok = check_contains(request, errors, spec);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "check_contains threw: %s", e.what());
    }
    if (ok) {
        FUZZ_CHECK(errors == json::object(), "success with an error reply: %s",
                   errors.dump().c_str());
        FUZZ_CHECK(spec.is_object(), "a member list that is not an object passed");
        return 0;
    }
    FUZZ_CHECK(!(spec.is_object() && spec.empty()), "an empty member list failed");
    FUZZ_CHECK(errors.is_object() && errors.size() == 1 && errors.contains("error"),
               "not an error reply: %s", errors.dump().c_str());
    const json& error = errors["error"];
    FUZZ_CHECK(error.is_object() && error.value("code", 0) == 1 && error.contains("message") &&
                   error["message"].is_string() && !error["message"].get<std::string>().empty(),
               "not the common error reply: %s", errors.dump().c_str());
    // The reply goes to a client: it must serialise.
    (void)errors.dump(-1, ' ', false, json::error_handler_t::strict);
    return 0;
}
