#pragma once
// What the plug-in does differently on its two event libraries: how one
// client event frame (the event's text and the client delimiter) is held and
// written. Everything else the plug-in uses is the API both libraries share.
//
//   the project's layer (default): a frame is a SharedSlice, encoded once
//       per event and queued by reference on every channel it goes to, so a
//       burst fanned out to many channels is gathered into few sends;
//   libhv (CP_EVENT_LIBHV): a frame is a string; each channel's write sends
//       it at once, or copies what the socket did not take into that
//       channel's queue (one send per event and channel).
//
// write_frame writes the whole frame in one write, so that no other writer's
// bytes come between its text and its delimiter; a closed channel writes
// nothing, quietly.
//
// Thread rules: any thread.

#include <cstddef>
#include <string>

#include "hv/Channel.h"

#if CP_EVENT_LIBHV

namespace event_library {
// A type of its own, so that a frame is never taken for an event's text.
struct frame {
    std::string bytes;
};

inline frame make_frame(const std::string& text, const unsigned char* delimiter,
                        size_t delimiter_bytes) {
    frame f;
    f.bytes.reserve(text.size() + delimiter_bytes);
    f.bytes.append(text);
    f.bytes.append(reinterpret_cast<const char*>(delimiter), delimiter_bytes);
    return f;
}

inline void write_frame(hv::SocketChannel& channel, const frame& f) {
    (void)channel.write(f.bytes);
}
}  // namespace event_library

#else

#include "hv/SharedSlice.h"

namespace event_library {
using frame = hv::SharedSlice;

inline frame make_frame(const std::string& text, const unsigned char* delimiter,
                        size_t delimiter_bytes) {
    return hv::share(text.data(), text.size(), delimiter, delimiter_bytes);
}

inline void write_frame(hv::SocketChannel& channel, const frame& f) {
    (void)channel.write(f);
}
}  // namespace event_library

#endif
