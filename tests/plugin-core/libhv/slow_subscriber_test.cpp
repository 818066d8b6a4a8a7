// A subscriber that is behind, on libhv: the chunks it cannot take yet are
// held by reference (channel_loop.h), not copied into its libhv queue; they
// arrive whole and in order once it reads, with the host's replies in the
// order they were written; past the write limit it is closed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_loop.h"
#include "event-library.h"
#include "hv/EventLoopThread.h"
#include "socket_channel.h"
#include "socket_read.h"
#include "test_support.h"

namespace {

const unsigned char kDelimiter[] = {0x05, 0x07, 0x07, 0x05};

// Event `n` as one chunk of `bytes` bytes, delimiter included.
event_library::chunk event(size_t n, size_t bytes) {
    std::string text = "event " + std::to_string(n) + " ";
    text.resize(bytes - sizeof kDelimiter, static_cast<char>('a' + n % 26));
    return event_library::make_chunk(text, kDelimiter, sizeof kDelimiter);
}

struct subscriber {
    int peer = -1;  // the test's end
    std::shared_ptr<hv::SocketChannel> channel;
};

class SlowSubscriberTest : public ::testing::Test {
  protected:
    void SetUp() override { loop_.start(true); }
    void TearDown() override {
        on_loop([&] {
            for (auto& s : subscribers_) s.channel->close();
            return 0;
        });
        loop_.stop(true);
        loop_.join();
        for (auto& s : subscribers_) ::close(s.peer);
    }

    subscriber& connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        subscriber s;
        s.peer = fds[1];
        s.channel = testsupport::make_socket_channel(loop_.loop(), fds[0], 0);
        subscribers_.push_back(std::move(s));
        return subscribers_.back();
    }

    // fn's result, computed on the channels' loop.
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        std::promise<decltype(fn())> done;
        loop_.loop()->runInLoop([&] { done.set_value(fn()); });
        return done.get_future().get();
    }

    // Each event to every subscriber, from this thread (not the loop's), as
    // the plug-in fans out.
    void fan_out(size_t first, size_t count, size_t bytes) {
        for (size_t n = first; n < first + count; ++n) {
            event_library::fanout f(event(n, bytes));
            for (auto& s : subscribers_) f.add(s.channel);
            f.finish();
        }
    }

    size_t held_bytes(subscriber& s) {
        return on_loop([&] { return channel_loop::held_bytes(*s.channel); });
    }
    size_t libhv_bytes(subscriber& s) {
        return on_loop([&] { return s.channel->writeBufsize(); });
    }

    hv::EventLoopThread loop_;
    std::deque<subscriber> subscribers_;  // connect() hands out references
};

std::string expected(size_t first, size_t count, size_t bytes) {
    std::string all;
    for (size_t n = first; n < first + count; ++n) all += *event(n, bytes).bytes;
    return all;
}

TEST_F(SlowSubscriberTest, HoldsChunksByReferenceAndDeliversThemInOrderOnceRead) {
    constexpr size_t kEvents = 160, kBytes = 64 * 1024;  // 10 MiB, under the limit
    subscriber& slow = connect();
    subscriber& reading = connect();
    auto got = std::async(std::launch::async, [&] {
        return testsupport::read_bytes(reading.peer, kEvents * kBytes, std::chrono::seconds(20));
    });
    fan_out(0, kEvents, kBytes);
    const std::string all = expected(0, kEvents, kBytes);
    EXPECT_TRUE(got.get() == all) << "the reading subscriber missed or reordered events";

    // What the slow one's socket did not take: in libhv's queue at most
    // what one write left, the rest held (shared with the chunk itself).
    EXPECT_LE(libhv_bytes(slow), kBytes);
    EXPECT_GT(held_bytes(slow), kEvents * kBytes / 2);
    EXPECT_EQ(held_bytes(reading), 0u);

    const std::string slow_got =
        testsupport::read_bytes(slow.peer, all.size(), std::chrono::seconds(20));
    EXPECT_EQ(slow_got.size(), all.size());
    EXPECT_TRUE(slow_got == all) << "the slow subscriber's events came out of order";
    EXPECT_TRUE(testsupport::wait_until([&] { return held_bytes(slow) == 0; }));
    EXPECT_EQ(libhv_bytes(slow), 0u);
}

TEST_F(SlowSubscriberTest, RepliesAndEventsArriveInTheOrderTheyWereWritten) {
    constexpr size_t kBytes = 64 * 1024;
    subscriber& s = connect();
    // Enough to fill the socket and hold some: the reply written next, from
    // another thread as the host does, must come after them, and the events
    // after it after it.
    fan_out(0, 20, kBytes);
    ASSERT_GT(held_bytes(s), 0u);
    const std::string reply = std::string(R"({"reply":1})") + "\x05\x07\x07\x05";
    channel_loop::write(s.channel, reply);
    fan_out(20, 3, kBytes);
    // And one written on the loop itself, while events are held.
    on_loop([&] {
        channel_loop::write(s.channel, reply);
        return 0;
    });
    const std::string all = expected(0, 20, kBytes) + reply + expected(20, 3, kBytes) + reply;
    const std::string got = testsupport::read_bytes(s.peer, all.size(), std::chrono::seconds(20));
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all)
        << "a reply overtook events written before it, or fell behind later ones";
}

TEST_F(SlowSubscriberTest, ClosesAtTheWriteLimitAndDropsWhatItHeld) {
    constexpr size_t kBytes = 64 * 1024;
    const size_t over = channel_loop::kMaxWriteBufsize / kBytes + 8;
    subscriber& slow = connect();
    subscriber& reading = connect();
    testsupport::LogCapture log;
    auto got = std::async(std::launch::async, [&] {
        return testsupport::read_bytes(reading.peer, over * kBytes, std::chrono::seconds(20));
    });
    fan_out(0, over, kBytes);
    // The other subscriber is not affected.
    EXPECT_TRUE(got.get() == expected(0, over, kBytes));
    EXPECT_TRUE(log.wait_for(testsupport::LogCapture::Line::kLogger,
                             "bytes waiting to be written, more than the limit of 16777216; "
                             "closing the connection"));
    EXPECT_TRUE(on_loop([&] { return slow.channel->isClosed(); }));
    EXPECT_EQ(held_bytes(slow), 0u);
    // Its peer sees the end at once, not after what was queued is sent.
    const std::string rest = testsupport::read_until(
        slow.peer, [](const std::string&) { return false; }, std::chrono::seconds(5));
    EXPECT_LT(rest.size(), channel_loop::kMaxWriteBufsize);
    char byte;
    EXPECT_EQ(::recv(slow.peer, &byte, 1, MSG_DONTWAIT), 0) << "the slow subscriber is still open";
}

}  // namespace
