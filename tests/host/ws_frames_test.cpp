// The server's WebSocket text frames: header forms at the length
// boundaries, and one shared frame per event, also for runs of events.
#include "ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_stream.h"

using namespace webconfigd;

namespace {

std::string header_of(size_t payload) {
    unsigned char h[kWsMaxHeader];
    const size_t n = ws_text_header(h, payload);
    return std::string(reinterpret_cast<const char*>(h), n);
}

hv::SharedSlice delimited(const std::string& text) {
    return hv::share(text.data(), text.size(), client_stream::kDelimiter,
                     client_stream::kDelimiterSize);
}

// The one frame of a slice holding one text; empty when it gives anything else.
hv::SharedSlice ws_event_frame(const hv::SharedSlice& s) {
    const auto& runs = ws_event_frames(s);
    if (runs.size() != 1 || runs[0].frames != 1) return {};
    return runs[0].bytes;
}

std::string bytes_of(const std::vector<ws_frame_run>& runs, size_t* frames = nullptr) {
    std::string out;
    if (frames) *frames = 0;
    for (const auto& r : runs) {
        out.append(r.bytes.data(), r.bytes.size);
        if (frames) *frames += r.frames;
    }
    return out;
}

TEST(WsFrames, HeaderTakesTheShortestLengthForm) {
    const struct {
        size_t payload;
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {(size_t{1} << 32) + 5, std::string("\x81\x7f\x00\x00\x00\x01\x00\x00\x00\x05", 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(header_of(c.payload), c.header) << c.payload;
}

TEST(WsFrames, EventFrameIsHeaderAndTextWithoutTheDelimiter) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{70000}}) {
        const std::string text(n, 'e');
        const hv::SharedSlice f = ws_event_frame(delimited(text));
        ASSERT_FALSE(f.empty()) << n;
        EXPECT_EQ(std::string(f.data(), f.size), header_of(n) + text) << n;
        EXPECT_EQ(ws_text_frame(text.data(), text.size()), header_of(n) + text) << n;
    }
}

TEST(WsFrames, OneEventWrittenToManyClientsIsEncodedOnce) {
    const hv::SharedSlice event = delimited("{\"name\":\"A\"}");
    const hv::SharedSlice first = ws_event_frame(event);
    const hv::SharedSlice again = ws_event_frame(event);
    EXPECT_EQ(first.block, again.block);
    EXPECT_EQ(first.offset, again.offset);
    // The next event's frame follows the first in the same block: a client
    // that holds both holds one piece.
    const hv::SharedSlice next = ws_event_frame(delimited("{\"name\":\"B\"}"));
    EXPECT_EQ(next.block, first.block);
    EXPECT_EQ(next.offset, first.offset + first.size);
    EXPECT_EQ(std::string(next.data(), next.size), header_of(12) + "{\"name\":\"B\"}");
}

// A publisher's burst reaches the host as one slice of several texts: each
// becomes its own frame, the frames adjacent (one piece for a client), and
// the same runs again for the next client.
TEST(WsFrames, RunOfTextsBecomesOneFramePerTextInOrder) {
    const std::string d = client_stream::kDelimiter;
    const std::string big(70000, 'b');
    const struct {
        const char* what;
        std::vector<std::string> texts;
    } cases[] = {
        {"two small", {"{}", "{\"a\":1}"}},
        {"an empty text between", {"x", "", "y"}},
        {"lengths across the header forms", {std::string(125, 'a'), std::string(126, 'c'), big}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string joined, expected;
        for (const auto& t : c.texts) {
            joined += t + d;
            expected += header_of(t.size()) + t;
        }
        const hv::SharedSlice s = hv::share(joined.data(), joined.size());
        size_t frames = 0;
        const std::vector<ws_frame_run> first = ws_event_frames(s);  // a copy
        EXPECT_EQ(bytes_of(first, &frames), expected);
        EXPECT_EQ(frames, c.texts.size());
        // Encoded once: the next client is handed the very same frames.
        const auto& again = ws_event_frames(s);
        ASSERT_EQ(again.size(), first.size());
        EXPECT_EQ(again[0].bytes.block, first[0].bytes.block);
        EXPECT_EQ(again[0].bytes.offset, first[0].bytes.offset);
    }
    // Small texts fit one block: one run.
    const std::string two = "{}" + d + "{}" + d;
    EXPECT_EQ(ws_event_frames(hv::share(two.data(), two.size())).size(), 1u);
}

TEST(WsFrames, SlicesThatAreNotWholeTextsAreLeftToTheCaller) {
    const std::string d = client_stream::kDelimiter;
    const std::string cases[] = {
        "no delimiter at all",
        std::string("half a delimiter\x05\x07", 18),
        std::string("{\"bad\":\"\xff\"}") + d,
        // Good first, bad second: nothing is framed.
        "{}" + d + std::string("{\"bad\":\"\xff\"}") + d,
        // Ends with the delimiter, but the stream cuts earlier and leaves a tail.
        std::string("x\x05\x07\x07", 4) + d,
    };
    for (const auto& c : cases) {
        const hv::SharedSlice s = hv::share(c.data(), c.size());
        EXPECT_TRUE(ws_event_frames(s).empty()) << c;
    }
    EXPECT_TRUE(ws_event_frames(hv::SharedSlice{}).empty());
}

}  // namespace
