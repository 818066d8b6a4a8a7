// Fuzz target: an alarm record of any length and content, through the
// length-aware converter, in a heap block of exactly its size.
//
// Besides "no crash, no read past the end": a record shorter than its fixed
// part gives no event; an event is well formed, its "type" is the record's
// alarm code and its "name" the alarm's name; and where the record holds a
// NUL-terminated message text, the exported alarm2jsonString agrees.
#include <cstdint>
#include <cstring>
#include <string>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "event_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzsupport::heap_bytes record = fuzzsupport::exact_copy(data, size);
    const std::optional<std::string> text = alarm_events::alarm_record_text(record.get(), size);
    if (size < kAlarmFixedSize) {
        FUZZ_CHECK(!text, "a record of %zu bytes gave an event", size);
        return 0;
    }
    uint32_t code = 0;
    std::memcpy(&code, data + offsetof(alarm_s, alarm_code), sizeof code);
    // Every alarm has a name of plain ASCII, so every whole record converts.
    FUZZ_CHECK(text.has_value(), "a record of %zu bytes (code %u) gave no event", size, code);
    {
        const nlohmann::json event = fuzzsupport::check_event_text(*text);
        FUZZ_CHECK(event["type"].is_number_unsigned() || code <= 0x7fffffffu,
                   "type written as a negative number: %s", text->c_str());
        FUZZ_CHECK(event["type"].get<uint64_t>() == code, "type is not the alarm code: %s",
                   text->c_str());
        FUZZ_CHECK(event["name"] == alarm_code_stringize(&code), "name is not the alarm's: %s",
                   text->c_str());
    }
    if (std::memchr(record.get() + kAlarmFixedSize, 0, size - kAlarmFixedSize) != nullptr) {
        const std::string exported =
            alarm2jsonString(reinterpret_cast<const alarm_s*>(record.get()));
        FUZZ_CHECK(exported == text.value_or(std::string()),
                   "alarm2jsonString gave %s, the length-aware converter %s", exported.c_str(),
                   text.value_or(std::string()).c_str());
    }
    return 0;
}
