// Fuzz target: the maep socket's record splitter (splitting_checks.h), and each
// whole record is one the command gives the length of: 52 bytes for the
// configuration-manager commands, an alarm record ending at the first NUL
// of its text.
#include <cstring>

#include "alarm-records.h"
#include "splitting_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsplitting::check_splitter<publisher_splitting::maep_splitter>(
        data, size, /*terminated=*/false, [](const std::string& r) {
            FUZZ_CHECK(r.size() >= 2, "a record of %zu bytes", r.size());
            const int command = static_cast<uint8_t>(r[0]) << 8 | static_cast<uint8_t>(r[1]);
            if (command == kCmdAlarm) {
                constexpr size_t text_at = kMessageHeaderSize + kAlarmFixedSize;
                FUZZ_CHECK(r.size() > text_at && r.back() == '\0',
                           "an alarm record of %zu bytes without its NUL", r.size());
                FUZZ_CHECK(std::memchr(r.data() + text_at, '\0', r.size() - text_at - 1) == nullptr,
                           "an alarm record past the NUL of its text");
            } else {
                FUZZ_CHECK(command == kCmdCfgmgrApplied || command == kCmdCfgmgrRestore ||
                               command == kCmdCfgmgrRollback || command == kCmdCfgmgrConfirm,
                           "a whole record of command %d", command);
                FUZZ_CHECK(r.size() == publisher_splitting::kCfgmgrRecordSize,
                           "a configuration-manager record of %zu bytes", r.size());
            }
        });
    return 0;
}
