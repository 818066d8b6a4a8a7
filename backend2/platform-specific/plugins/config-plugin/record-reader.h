#pragma once
// record_reader: cuts a publisher connection's byte stream into records,
// each ending in a delimiter (one to eight bytes), as the event library's
// splitting does on the build where the plug-in splits for itself
// (event-library.h).
//
// A record that a read holds whole is handed on where it lies, uncopied;
// only the unfinished tail of a read is kept, until the reads after it
// complete it. No byte is scanned twice.
//
// Thread rules: one reader per connection, used by its loop thread only; no
// I/O.
#include <cstddef>
#include <functional>
#include <string>

class record_reader {
  public:
    // `max_record`: the longest record, its delimiter included (at least 1).
    record_reader(const unsigned char* delimiter, size_t delimiter_bytes, size_t max_record);

    // Takes the bytes of one read and calls on_record(data, size) for every
    // record they complete, in order, delimiter included; data stays valid
    // during the call only. False when the stream holds more than
    // max_record bytes without a delimiter: the records before them have
    // been handed on, and the reader must not be fed again.
    using record_fn = std::function<void(const char* data, size_t size)>;
    bool feed(const char* data, size_t size, const record_fn& on_record);

    // Bytes held of an unfinished record.
    size_t held() const { return partial_.size(); }

  private:
    std::string delimiter_;
    size_t max_record_;
    std::string partial_;
    size_t scanned_ = 0;  // partial_ holds no delimiter that starts before this
};
