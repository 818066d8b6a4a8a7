#pragma once
// What a consumer needs to judge each event: the relay session it came in
// (a number that grows with every start of the relay on the device), its
// sequence number in that session (1, 2, 3, ... for every event read from
// webconfigd, dropped ones included, so a gap is a loss and a repeat is a
// resend) and the device's wall-clock time when the relay read it.
//
// Two carriers, the same three fields:
//   MQTT 5 user properties "session", "seq", "time" (decimal), the payload
//   the event text unchanged;
//   a JSON envelope {"session":S,"seq":N,"time":T,"event":TEXT} where TEXT
//   is the event text byte for byte when it is a JSON document, else
//   {"session":S,"seq":N,"time":T,"text":"..."} with the text as a JSON
//   string (for MQTT 3.1.1, and brokers that drop user properties).
// "time" is milliseconds since 1970-01-01 UTC.
//
// Thread rules: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

enum class envelope_kind { json, properties };

struct envelope_fields {
    uint64_t session = 0;
    uint64_t seq = 0;
    int64_t time_ms = 0;
};

// The JSON envelope around `text`; `text_is_json` says the text is one
// JSON document (it is then embedded as it is).
std::string json_envelope(const envelope_fields& f, std::string_view text, bool text_is_json);

// A JSON string literal of `s`, quotes included; bytes >= 0x80 are kept.
std::string json_quote(std::string_view s);

}  // namespace relay
