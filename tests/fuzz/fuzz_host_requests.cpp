// Fuzz target: the host's reading of a client's stream: the request splitter
// (delimiter 05 07 07 05, size limit), then each request as the host handles
// it: parsed as JSON, admitted by the session rules of a connection that is
// logged in and of one that is not, and serialised again as the management
// API client does with every request that is forwarded to it.
//
// Input: [limit][cut][stream bytes]. The limit byte chooses a small size
// limit (or the host's own); the cut byte how the stream is split into
// reads. The requests must be the same however the stream is split, and the
// same as a plain model of the splitting cuts.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_hub.h"  // the delimiter and the size limit
#include "fuzz_support.h"
#include "request_splitter.h"
#include "session.h"

namespace {

struct cut_result {
    std::vector<std::string> requests;
    bool too_big = false;
};

// Requests end at the first delimiter; one longer than `max` (delimiter
// included) ends the stream with an error; an unfinished one is pending.
cut_result model(const std::string& stream, size_t max) {
    cut_result r;
    const std::string delim(client_stream::kDelimiter, client_stream::kDelimiterSize);
    size_t pos = 0;
    for (;;) {
        const size_t hit = stream.find(delim, pos);
        if (hit == std::string::npos) {
            // Too big as soon as the shortest request still possible is.
            const size_t pending = stream.size() - pos;
            const size_t earliest =
                pending >= client_stream::kDelimiterSize - 1
                    ? pending - (client_stream::kDelimiterSize - 1) + client_stream::kDelimiterSize
                    : client_stream::kDelimiterSize;
            r.too_big = earliest > max;
            return r;
        }
        if (hit - pos + client_stream::kDelimiterSize > max) {
            r.too_big = true;
            return r;
        }
        r.requests.push_back(stream.substr(pos, hit - pos));
        pos = hit + client_stream::kDelimiterSize;
    }
}

void handle_request(const std::string& text) {
    using nlohmann::json;
    json request;
    if (!webconfigd::session::parse_request(text, request).empty()) return;  // error reply
    webconfigd::session anonymous;
    json copy = request;
    const webconfigd::admission a = anonymous.admit(copy);
    if (!a.forward) FUZZ_CHECK(a.reply.contains("error"), "a refusal without an error reply");
    // The host keeps a request's "id" for its reply (echoed there) and
    // forwards the rest; a malformed request goes on otherwise unchanged.
    json without_id = request;
    if (without_id.is_object()) without_id.erase("id");
    FUZZ_CHECK(a.has_id == (request.is_object() && request.contains("id")),
               "the request's id was not taken for the reply");
    if (a.kind == webconfigd::request_kind::malformed)
        FUZZ_CHECK(a.forward && copy == without_id, "a malformed request was changed");

    // A logged-in connection: "args"."user" is always its own.
    webconfigd::session user;
    user.settle(webconfigd::request_kind::login, json{{"data", {{"sid", 7}, {"user", "admin"}}}});
    json rewritten = request;
    const webconfigd::admission b = user.admit(rewritten);
    FUZZ_CHECK(b.forward, "a logged-in session refused a request");
    if (b.kind != webconfigd::request_kind::malformed && b.kind != webconfigd::request_kind::login)
        FUZZ_CHECK(rewritten["args"]["user"] == (json{{"sid", 7}, {"name", "admin"}}),
                   "args.user is not the session's own: %s", rewritten.dump().c_str());
    // The request as a login answer.
    (void)user.settle(b.kind, request);
    // Forwarded requests (a login too, before any session) are serialised
    // by the management API client.
    (void)rewritten.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t max = data[0] & 0x80 ? client_stream::kMaxRequestSize : 4 + (data[0] & 0x7f);
    const size_t cut = 1 + data[1];
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    webconfigd::request_splitter splitter(max);
    std::vector<std::string> got;
    bool ok = true;
    for (size_t pos = 0; pos < stream.size() && ok; pos += cut) {
        const std::string read = stream.substr(pos, cut);
        ok = splitter.feed(read.data(), read.size(),
                           [&got](std::string r) { got.push_back(std::move(r)); });
    }
    const cut_result want = model(stream, max);
    FUZZ_CHECK(got == want.requests, "%zu requests, the model cuts %zu", got.size(),
               want.requests.size());
    FUZZ_CHECK(ok == !want.too_big, "splitter ok: %d, model too big: %d", ok, want.too_big);
    for (const std::string& text : got) handle_request(text);
    return 0;
}
