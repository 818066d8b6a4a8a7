#pragma once
// WebSocket text frames from the server to a client: unmasked, the whole
// message in one frame, no extension (permessage-deflate is never agreed).
//
// Events that the plug-in fans out come as one slice holding a text and the
// client delimiter, or a run of them, written to every channel in turn by
// one thread; ws_event_frames() turns it into the frames of those texts once
// per thread and hands the same frames to every WebSocket client that the
// thread writes it to. Frames that one thread builds one after another are adjacent in
// their block (a SliceArena of their own), so a client that falls behind
// holds a run of events as one piece.
//
// Thread rules: any thread (each thread keeps its own last frame and arena).

#include <cstddef>
#include <string>
#include <vector>

#include "hv/SharedSlice.h"

namespace webconfigd {

// Longest header: 2 bytes and a 64-bit length.
inline constexpr size_t kWsMaxHeader = 10;

// Writes the header of a text frame of `payload` bytes to `out`; its length.
size_t ws_text_header(unsigned char (&out)[kWsMaxHeader], size_t payload);

// The text frame of `text` (header and text), in a string of its own.
std::string ws_text_frame(const char* text, size_t n);

// Frames of the server, adjacent in their block: `frames` text frames.
struct ws_frame_run {
    hv::SharedSlice bytes;
    size_t frames = 0;
};

// The text frames of the texts in `delimited`, one whole text or several,
// each ending with the client delimiter, shared: the same runs for every
// call with the same slice on this thread (valid until the next call on
// this thread). Usually one run; more where the frames did not fit one
// block. Empty when `delimited` does not end with the delimiter, or a text
// in it is not UTF-8: such bytes are the caller's to split and check.
const std::vector<ws_frame_run>& ws_event_frames(const hv::SharedSlice& delimited);

}  // namespace webconfigd
