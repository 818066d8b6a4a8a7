#pragma once
// WebSocket text frames from the server to a client: unmasked, the whole
// message in one frame, no extension (permessage-deflate is never agreed).
//
// An event that the plug-in fans out is one slice holding its text and the
// client delimiter, written to every channel in turn by one thread;
// ws_event_frame() turns it into the frame of that text once per thread and
// hands the same frame to every WebSocket client that the thread writes it
// to. Frames that one thread builds one after another are adjacent in
// their block (a SliceArena of their own), so a client that falls behind
// holds a run of events as one piece.
//
// Thread rules: any thread (each thread keeps its own last frame and arena).

#include <cstddef>
#include <string>

#include "hv/SharedSlice.h"

namespace webconfigd {

// Longest header: 2 bytes and a 64-bit length.
inline constexpr size_t kWsMaxHeader = 10;

// Writes the header of a text frame of `payload` bytes to `out`; its length.
size_t ws_text_header(unsigned char (&out)[kWsMaxHeader], size_t payload);

// The text frame of `text` (header and text), in a string of its own.
std::string ws_text_frame(const char* text, size_t n);

// The text frame of the text in `delimited` (which must end with the client
// delimiter), shared: the same slice for every call with the same event on
// this thread. Empty when `delimited` does not end with the delimiter,
// holds one inside its text, or its text is not UTF-8.
hv::SharedSlice ws_event_frame(const hv::SharedSlice& delimited);

}  // namespace webconfigd
