#pragma once
// An alarm record from the command line: CODE or NAME, and the flags --ap,
// --text, --reload-in / --reload-at. Every field given must show in the
// event that the plug-in makes of the record; one that would not (an access
// point on a traffic dump, a text on an alarm that shows none, a message
// that is not JSON, an identifier longer than its field) is refused, and
// the message says what the alarm does show. The plug-in's own conversion
// (alarm_events) decides, so the two cannot disagree.
//
// Thread rules: any thread; no state.

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace webcfg {

// The flags parse_alarm reads.
inline const std::vector<std::string> kAlarmFlags = {"--ap", "--text", "--reload-in",
                                                     "--reload-at"};

struct alarm_input {
    uint32_t code = 0;
    std::string name;
    int32_t time_before_reload = 0;
    std::string ap_id;
    std::string message_text;
};

// False with `error` when the words or flags are wrong or a field would not
// show; `now` is the current time for --reload-in.
bool parse_alarm(const std::vector<std::string>& words, const parsed_args& flags, long long now,
                 alarm_input& out, std::string& error);

// Which alarms show which fields, for the hint after a refusal.
extern const char kAlarmFieldsHint[];

// Reports a parse_alarm error (with the hint when a field was refused);
// returns kUsage.
int refused_alarm(const std::string& error);

// The alarm record (alarm_s) of `in`.
std::vector<uint8_t> alarm_record(const alarm_input& in);

}  // namespace webcfg
