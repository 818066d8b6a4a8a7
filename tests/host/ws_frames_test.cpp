// The server's WebSocket text frames: header forms at the length
// boundaries, and one shared frame per event.
#include "ws_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "client_stream.h"

using namespace webconfigd;

namespace {

std::string header_of(size_t payload) {
    unsigned char h[kWsMaxHeader];
    const size_t n = ws_text_header(h, payload);
    return std::string(reinterpret_cast<const char*>(h), n);
}

hv::SharedSlice delimited(const std::string& text) {
    return hv::share(text.data(), text.size(), client_stream::kDelimiter, client_stream::kDelimiterSize);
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

TEST(WsFrames, SlicesThatAreNotOneWholeTextAreLeftToTheCaller) {
    const std::string two =
        std::string("{}") + client_stream::kDelimiter + "{}" + std::string(client_stream::kDelimiter);
    const std::string cases[] = {
        "no delimiter at all",
        std::string("half a delimiter\x05\x07", 18),
        two,
        std::string("{\"bad\":\"\xff\"}") + client_stream::kDelimiter,
    };
    for (const auto& c : cases) {
        const hv::SharedSlice s = hv::share(c.data(), c.size());
        EXPECT_TRUE(ws_event_frame(s).empty()) << c;
    }
    EXPECT_TRUE(ws_event_frame(hv::SharedSlice{}).empty());
}

}  // namespace
