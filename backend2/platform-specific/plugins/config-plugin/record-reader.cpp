#include "record-reader.h"

#include <algorithm>
#include <cassert>

#include "delimiter_scan.h"

record_reader::record_reader(const unsigned char* delimiter, size_t delimiter_bytes,
                             size_t max_record)
    : delimiter_(reinterpret_cast<const char*>(delimiter), delimiter_bytes),
      max_record_(max_record) {
    assert(delimiter_bytes >= 1 && max_record >= 1);
}

bool record_reader::feed(const char* data, size_t size, const record_fn& on_record) {
    const char* const delim = delimiter_.data();
    const size_t dlen = delimiter_.size();
    if (!partial_.empty()) {
        // Complete the held record first: its end is within the first
        // max_record bytes of it, or it is too long.
        const size_t before = partial_.size();
        const size_t take = std::min(size, max_record_ - std::min(max_record_, before));
        partial_.append(data, take);
        const size_t at =
            delimiter_scan::find(partial_.data(), partial_.size(), scanned_, delim, dlen);
        if (at == delimiter_scan::npos) {
            if (partial_.size() >= max_record_) return false;
            scanned_ = delimiter_scan::resume_at(partial_.size(), dlen);
            return true;  // take == size: all of this read is held
        }
        const size_t end = at + dlen;
        on_record(partial_.data(), end);
        // What came after the record's end in this read.
        const size_t used = end - before;
        partial_.clear();
        scanned_ = 0;
        data += used;
        size -= used;
    }
    while (size > 0) {
        const size_t window = std::min(size, max_record_);
        const size_t at = delimiter_scan::find(data, window, 0, delim, dlen);
        if (at == delimiter_scan::npos) {
            if (window >= max_record_) return false;
            partial_.assign(data, size);
            scanned_ = delimiter_scan::resume_at(size, dlen);
            return true;
        }
        const size_t end = at + dlen;
        on_record(data, end);
        data += end;
        size -= end;
    }
    return true;
}
