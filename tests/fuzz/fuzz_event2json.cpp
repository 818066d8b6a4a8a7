// Fuzz target: a maep message record of any length and content, through the
// length-aware converter that the maep handler uses. The record lies in a
// heap block of exactly its size, so a read past its end is reported.
//
// Besides "no crash, no read past the end": a command outside the table
// gives no text; a configuration-manager command always gives an event; an
// event is well formed; and where the record is complete (header, alarm
// fixed part and a NUL-terminated message text), the exported
// event2jsonString agrees with the length-aware converter.
#include <cstdint>
#include <cstring>
#include <string>

#include "alarm-handler.h"
#include "event_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzsupport::heap_bytes record = fuzzsupport::exact_copy(data, size);
    const std::string text = alarm_events::message_record_text(record.get(), size);
    if (size < 2) {
        FUZZ_CHECK(text.empty(), "a record without a command gave text");
        return 0;
    }
    const int command = (data[0] << 8) | data[1];
    const bool cfgmgr = command == kCmdCfgmgrApplied || command == kCmdCfgmgrRestore ||
                        command == kCmdCfgmgrRollback || command == kCmdCfgmgrConfirm;
    if (!cfgmgr && command != kCmdAlarm) {
        FUZZ_CHECK(text.empty(), "command %d gave text: %s", command, text.c_str());
        return 0;
    }
    if (cfgmgr) FUZZ_CHECK(!text.empty(), "command %d gave no text", command);
    if (!text.empty()) {
        const nlohmann::json event = fuzzsupport::check_event_text(text);
        if (cfgmgr)
            FUZZ_CHECK(event["type"] == command, "type is not the command: %s", text.c_str());
    }

    // The exported converter reads a complete record only.
    constexpr size_t text_at = kMessageHeaderSize + kAlarmFixedSize;
    const bool complete =
        size >= kMessageHeaderSize &&
        (command != kCmdAlarm ||
         (size > text_at && std::memchr(record.get() + text_at, 0, size - text_at) != nullptr));
    if (complete) {
        const std::string exported = event2jsonString(reinterpret_cast<message_s*>(record.get()));
        FUZZ_CHECK(exported == text, "event2jsonString gave %s, the length-aware converter %s",
                   exported.c_str(), text.c_str());
    }
    return 0;
}
