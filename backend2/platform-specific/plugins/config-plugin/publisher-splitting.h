#pragma once
// Splitting of the two publisher sockets that the event library hands over
// read by read: the maep socket's binary message records and the mgr-api
// socket's JSON messages. Each publisher connection has one splitter, fed
// every read in order; it hands over every whole message as soon as its
// last byte has come, whatever the reads were.
//
// maep records (alarm-records.h): the command, big-endian, at offset 0
// tells the length.
//   4852, 4858, 4859, 4860  a configuration-manager record: the 52 bytes of
//                           command and header, no payload (what the device
//                           and our stand-ins write).
//   8216                    an alarm record: 52 + 120 fixed bytes, then
//                           message_text up to and including its NUL.
//   any other               its end cannot be known: everything received
//                           and not yet handed over is one record, as when
//                           each read was taken as one record.
// mgr-api messages: JSON text and one terminating byte of any value. A
// message that starts with '{' or '[' ends where its outermost bracket
// closes (brackets inside strings do not count); the byte after it is its
// terminator. Anything else cannot be delimited and is handed over as it
// is, less its last byte, as when each read was taken as one message.
//
// A maep record or mgr-api message (with its terminator) longer than
// kMaxPublisherMessage bytes is refused: the splitter reports it and keeps
// nothing; the connection is to be closed.
//
// Thread rules: no state but the splitter's own; one splitter belongs to one
// connection, fed on that connection's loop thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace publisher_splitting {

// The largest message of a publisher socket, terminator included: 2 MiB,
// as on the alarm socket.
inline constexpr size_t kMaxPublisherMessage = 2097152;

// The size of a configuration-manager record on the maep socket.
inline constexpr size_t kCfgmgrRecordSize = 52;

// What feed() hands over.
enum class piece_kind {
    whole,       // one whole record / message text (terminator left out)
    undelimited  // maep: bytes whose end could not be known, as one record;
                 // mgr-api: bytes to take less their last byte
};

// Result of one feed(): too_long when the piece being gathered passed
// kMaxPublisherMessage; `dropped` bytes were then thrown away.
struct feed_result {
    bool too_long = false;
    size_t dropped = 0;
};

class maep_splitter {
  public:
    // Hands every record completed by `n` bytes at `data` to
    // `out(piece_kind, std::string_view)`, in order; see feed_result for a
    // record past the limit (nothing of it is kept).
    template <class Out>
    feed_result feed(const char* data, size_t n, Out&& out);

    // Bytes of a record not yet complete.
    size_t pending() const { return pending_.size(); }

  private:
    // Length of the whole record at the start of `s`, 0 when it is not
    // complete yet, npos when its end cannot be known.
    size_t record_length(std::string_view s);

    std::string pending_;
    size_t searched_ = 0;  // bytes of pending_'s alarm text known to hold no NUL
};

class mgr_api_splitter {
  public:
    // Hands every message completed by `n` bytes at `data` to
    // `out(piece_kind, std::string_view)`, in order, as maep_splitter::feed.
    template <class Out>
    feed_result feed(const char* data, size_t n, Out&& out);

    size_t pending() const { return pending_.size(); }

  private:
    // Length of the message at the start of `s` with its terminator, 0
    // when it is not complete yet, npos when it cannot be delimited.
    size_t message_length(std::string_view s);
    void reset_scan() { scanned_ = 0, depth_ = 0, in_string_ = false, escaped_ = false; }

    std::string pending_;
    // Scan of pending_'s first message, kept between reads.
    size_t scanned_ = 0;
    size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

// Shared loop of both splitters: takes whole pieces off the front of what is
// held and what came, keeping the rest.
template <class Length, class Out>
feed_result take_pieces(std::string& pending, const char* data, size_t n, Length&& length,
                        Out&& out) {
    // Usually nothing is held and the read holds whole pieces: they are
    // handed over from the read itself.
    std::string_view in;
    if (pending.empty()) {
        in = std::string_view(data, n);
    } else {
        pending.append(data, n);
        in = pending;
    }
    size_t at = 0;
    while (at < in.size()) {
        const std::string_view rest = in.substr(at);
        const size_t len = length(rest);
        if (len == std::string_view::npos) {
            out(piece_kind::undelimited, rest);
            at = in.size();
            break;
        }
        if (len == 0) break;
        if (len > kMaxPublisherMessage) {
            pending.clear();
            return feed_result{true, in.size() - at};
        }
        out(piece_kind::whole, rest.substr(0, len));
        at += len;
    }
    // A piece still open at the limit could only end past it.
    const size_t left = in.size() - at;
    if (left >= kMaxPublisherMessage) {
        pending.clear();
        return feed_result{true, left};
    }
    if (pending.empty()) {
        pending.assign(data + at, left);
    } else {
        pending.erase(0, at);
    }
    return feed_result{};
}

template <class Out>
feed_result maep_splitter::feed(const char* data, size_t n, Out&& out) {
    const feed_result r = take_pieces(
        pending_, data, n, [this](std::string_view s) { return record_length(s); },
        [&](piece_kind k, std::string_view s) {
            searched_ = 0;
            out(k, s);
        });
    if (r.too_long) searched_ = 0;
    return r;
}

template <class Out>
feed_result mgr_api_splitter::feed(const char* data, size_t n, Out&& out) {
    const feed_result r = take_pieces(
        pending_, data, n, [this](std::string_view s) { return message_length(s); },
        [&](piece_kind k, std::string_view s) {
            reset_scan();
            // A whole message goes without its terminator.
            out(k, k == piece_kind::whole ? s.substr(0, s.size() - 1) : s);
        });
    if (r.too_long) reset_scan();
    return r;
}

}  // namespace publisher_splitting
