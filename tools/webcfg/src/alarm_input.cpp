#include "alarm_input.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "alarm-handler.h"
#include "alarm-records.h"
#include "alarm_names.h"

namespace webcfg {
namespace {

// The event's "info" for these fields (as the plug-in makes it).
nlohmann::json info_of(const std::string& name, const alarm_events::alarm_fields& f) {
    const auto text = alarm_events::alarm_event_text(name, f);
    if (!text) return nullptr;
    const auto event = nlohmann::json::parse(*text, nullptr, false);
    return event.is_object() && event.contains("info") ? event["info"] : nlohmann::json();
}

// A field shows when the event changes with it and has no fewer entries
// (a text that is not JSON can turn an access point's entry off).
bool shows(const nlohmann::json& with, const nlohmann::json& without) {
    return with != without && with.size() >= without.size();
}

}  // namespace

const char kAlarmFieldsHint[] =
    "access-point alarms (ALARM_WLC_AP_...) show --ap and the \"client_mac\" of a --text "
    "object; ALARM_WLC_TRAFFIC_DUMP_... and ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_... show a JSON "
    "--text; ALARM_ENVMON_SHUTDOWN_TIMER shows --reload-in/--reload-at";

bool parse_alarm(const std::vector<std::string>& words, const parsed_args& flags, long long now,
                 alarm_input& out, std::string& error) {
    if (words.size() != 1) {
        error = "expected one alarm CODE or NAME";
        return false;
    }
    long long v = 0;
    if (to_long(words[0], v) && v >= 0 && v <= UINT32_MAX) {
        out.code = static_cast<uint32_t>(v);
    } else if (alarm_code_from_name(words[0].c_str(), &out.code) != 0) {
        error = "unknown alarm name '" + words[0] +
                "' (give a number, or a name that 'webcfg alarms' lists)";
        return false;
    }
    out.name = alarm_code_stringize(&out.code);

    const bool in = flags.has("--reload-in"), at = flags.has("--reload-at");
    if (in && at) {
        error = "give --reload-in SEC or --reload-at EPOCH, not both";
        return false;
    }
    if (in || at) {
        const std::string& text = flags.get(in ? "--reload-in" : "--reload-at");
        long long t = 0;
        if (!to_long(text, t)) {
            error = std::string(in ? "--reload-in" : "--reload-at") +
                    " must be a whole number: " + text;
            return false;
        }
        if (in) t += now;
        if (t < INT32_MIN || t > INT32_MAX) {
            error = "the reload time " + std::to_string(t) + " does not fit the record (32 bits)";
            return false;
        }
        out.time_before_reload = static_cast<int32_t>(t);
    }
    if (flags.has("--ap")) {
        out.ap_id = flags.get("--ap");
        if (out.ap_id.size() > kApIdSize) {
            error = "--ap: at most " + std::to_string(kApIdSize) + " bytes (" +
                    std::to_string(out.ap_id.size()) + " given)";
            return false;
        }
    }
    if (flags.has("--text")) out.message_text = flags.get("--text");

    // Each given field against the event without it.
    alarm_events::alarm_fields all{out.code, out.time_before_reload, out.ap_id, out.message_text};
    const nlohmann::json info = info_of(out.name, all);
    auto refuse = [&](const char* flag, const std::string& why) {
        error = std::string(flag) + " would not show in the event of " + out.name + why +
                " (its info would be " + info.dump() + ")";
        return false;
    };
    if (flags.has("--ap")) {
        auto f = all;
        f.ap_id.clear();
        if (!shows(info, info_of(out.name, f))) return refuse("--ap", "");
    }
    if (flags.has("--text")) {
        auto f = all;
        f.message_text.clear();
        const bool json_text =
            !nlohmann::json::parse(out.message_text, nullptr, false).is_discarded();
        if (!shows(info, info_of(out.name, f)))
            return refuse("--text", json_text ? "" : ": it is not a JSON document");
    }
    if (in || at) {
        auto f = all;
        f.time_before_reload ^= 1;
        if (info == info_of(out.name, f)) return refuse(in ? "--reload-in" : "--reload-at", "");
    }
    return true;
}

int refused_alarm(const std::string& error) {
    note(error);
    if (error.find("would not show") != std::string::npos) hint(kAlarmFieldsHint);
    return kUsage;
}

std::vector<uint8_t> alarm_record(const alarm_input& in) {
    return records::build_alarm(in.code, in.time_before_reload, in.ap_id, in.message_text);
}

}  // namespace webcfg
