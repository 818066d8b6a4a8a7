// Where maep records and mgr-api messages end (see publisher-splitting.h).

#include "publisher-splitting.h"

#include <algorithm>
#include <cstring>

#include "alarm-records.h"

namespace publisher_splitting {

size_t maep_splitter::record_length(std::string_view s) {
    if (s.size() < 2) return 0;
    const int command = (static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]);
    switch (command) {
        case kCmdCfgmgrApplied:
        case kCmdCfgmgrRestore:
        case kCmdCfgmgrRollback:
        case kCmdCfgmgrConfirm:
            return s.size() >= kCfgmgrRecordSize ? kCfgmgrRecordSize : 0;
        case kCmdAlarm: {
            constexpr size_t text_at = kMessageHeaderSize + kAlarmFixedSize;
            const size_t from = std::max(text_at, searched_);
            if (s.size() <= from) return 0;
            const void* nul = std::memchr(s.data() + from, '\0', s.size() - from);
            if (nul == nullptr) {
                searched_ = s.size();
                return 0;
            }
            return static_cast<size_t>(static_cast<const char*>(nul) - s.data()) + 1;
        }
        default:
            return std::string_view::npos;
    }
}

size_t mgr_api_splitter::message_length(std::string_view s) {
    if (s.empty()) return 0;
    if (s[0] != '{' && s[0] != '[') return std::string_view::npos;
    // The text ended in an earlier read; only its terminator was missing.
    if (depth_ == 0 && scanned_ > 0) return scanned_ < s.size() ? scanned_ + 1 : 0;
    for (; scanned_ < s.size(); ++scanned_) {
        const char c = s[scanned_];
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            // The text ends here; the next byte is its terminator.
            ++scanned_;
            return scanned_ < s.size() ? scanned_ + 1 : 0;
        }
    }
    return 0;
}

}  // namespace publisher_splitting
