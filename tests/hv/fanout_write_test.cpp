// Fan-out writes: shared slices queued by reference, flushes handed from a
// writing loop to the channels' loop in one task, and the process's output
// total, which counts a shared block once. Real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "hv/EventLoopThread.h"
#include "hv/OutputTotal.h"
#include "hv/SharedSlice.h"
#include "hv/TcpServer.h"
#include "test_support.h"
#include "thread_annotations.h"

namespace {

using hvtest::Client;
using testsupport::wait_until;

hv::SharedSlice share(const std::string& s) {
    return hv::share(s.data(), s.size());
}

// `count` clients of one server with one worker loop, so that every channel
// belongs to the same loop; and a second loop that plays the publisher's
// server, writing from its own thread.
class FanoutFixture : public ::testing::Test {
  protected:
    void open(size_t count) {
        path_ = testsupport::root() + "/var/sockets/fanout.sock";
        std::remove(path_.c_str());
        ASSERT_GE(server_.createsocket(-1, path_.c_str()), 0);
        server_.setThreadNum(1);
        server_.onConnection = [this](const hv::SocketChannelPtr& ch) {
            if (!ch->isConnected()) return;
            cp::lock_guard lock(m_);
            channels_.push_back(ch);
        };
        server_.start(true);
        clients_.resize(count);
        for (auto& c : clients_) {
            ASSERT_TRUE(c.connectUnix(path_));
            // Accepted in order: the n-th channel is the n-th client's.
            const size_t want = static_cast<size_t>(&c - clients_.data()) + 1;
            ASSERT_TRUE(wait_until([&] { return channelCount() == want; }));
        }
        writer_.start(true);
    }

    size_t channelCount() {
        cp::lock_guard lock(m_);
        return channels_.size();
    }
    hv::SocketChannelPtr channel(size_t i) {
        cp::lock_guard lock(m_);
        return channels_.at(i);
    }

    // Runs fn as one task of the writing loop and waits for it.
    void onWriterLoop(const std::function<void()>& fn) { onLoop(writer_.loop(), fn); }
    // The same on the loop of the channels.
    void onChannelsLoop(const std::function<void()>& fn) { onLoop(server_.loop(0), fn); }
    static void onLoop(const hv::EventLoopPtr& loop, const std::function<void()>& fn) {
        std::promise<void> done;
        loop->queueInLoop([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    // What the channels have waiting, each counting what it holds.
    size_t sumOfWriteBufsizes() {
        size_t sum = 0;
        for (size_t i = 0; i < channelCount(); ++i) sum += channel(i)->writeBufsize();
        return sum;
    }

    std::string path_;
    cp::mutex m_;
    std::vector<hv::SocketChannelPtr> channels_ GUARDED_BY(m_);
    hv::TcpServer server_;
    std::vector<Client> clients_;
    hv::EventLoopThread writer_;
};

// The events of one burst, each framed like a client event.
std::vector<std::string> burst(size_t count, size_t pad) {
    // With pad 40, event 0 has 7 + 1 + 8 + 40 + 2 + 4 = 62 bytes: the opening and key, the digit,
    // the second key, the pad, the closing and the four delimiter bytes. Each further digit in the
    // sequence number adds one.
    std::vector<std::string> events;
    for (size_t i = 0; i < count; ++i)
        events.push_back("{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'p') +
                         "\"}\x05\x07\x07\x05");
    return events;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

// The cases below run with few channels and with more than a hand-over
// from which the channels' loop is woken to take a share of the sends.
class FanoutCountTest : public FanoutFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(FanoutCountTest, BurstFromAnotherLoopReachesEveryChannelWholeInOrderInOneSendEach) {
    const size_t kClients = GetParam();
    open(kClients);
    const std::vector<std::string> events = burst(500, 40);
    const std::string expected = joined(events);
    ASSERT_LT(expected.size(), 64u * 1024) << "must fit a socket buffer for the count below";

    const hv::Metrics before = hv::metrics();
    onWriterLoop([&] {
        for (const auto& e : events) {
            const hv::SharedSlice frame = share(e);
            for (size_t i = 0; i < kClients; ++i)
                ASSERT_EQ(channel(i)->write(frame), static_cast<int>(e.size()));
        }
    });
    for (size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(clients_[i].readSome(expected.size()), expected);
    }
    // 4,000 writes, handed over once per channel after the task: one send
    // each (a second only if the kernel took a part). A send is counted
    // when it returns, which may be after the peer has read its bytes.
    auto sends = [&] { return hv::metrics().sends - before.sends; };
    EXPECT_TRUE(wait_until([&] { return sends() >= kClients; }));
    EXPECT_LE(sends(), 2 * kClients);
}

TEST_P(FanoutCountTest,
       SingleEventFromAWritingLoopIsSentWithoutWaitingForTheChannelsLoopAndLeavesNothingWaiting) {
    const size_t kClients = GetParam();
    open(kClients);
    // Hold the channels' loop until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    server_.loop(0)->queueInLoop([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    const std::string text = "one event\x05\x07\x07\x05";
    onWriterLoop([&] {
        const hv::SharedSlice frame = share(text);
        for (size_t i = 0; i < kClients; ++i)
            ASSERT_EQ(channel(i)->write(frame), static_cast<int>(text.size()));
    });
    std::vector<std::string> got(kClients);
    for (size_t i = 0; i < kClients; ++i) got[i] = clients_[i].readSome(text.size());
    // Only the writing thread can have sent it (the channels' loop is still
    // held): each channel's queue knows it has gone, so nothing is reported
    // waiting and the next write on the loop may go out at once.
    std::vector<size_t> waiting(kClients);
    for (size_t i = 0; i < kClients; ++i) waiting[i] = channel(i)->writeBufsize();
    release.set_value();
    for (size_t i = 0; i < kClients; ++i) {
        EXPECT_EQ(got[i], text) << "client " << i;
        EXPECT_EQ(waiting[i], 0u) << "client " << i;
    }
}

TEST_P(FanoutCountTest, SeveralWritingLoopsKeepEachOnesEventsWholeAndInOrder) {
    const size_t kClients = GetParam();
    constexpr size_t kWriters = 3, kEvents = 400;
    open(kClients);
    std::vector<std::unique_ptr<hv::EventLoopThread>> writers;
    for (size_t w = 0; w < kWriters; ++w) {
        writers.push_back(std::make_unique<hv::EventLoopThread>());
        writers.back()->start(true);
    }
    // Every event is its own task, so hand-overs are small and mostly sent
    // by the writing loops while the channels' loop sends the rest.
    size_t total = 0;
    for (size_t w = 0; w < kWriters; ++w) {
        for (size_t i = 0; i < kEvents; ++i) {
            const std::string e = "<" + std::to_string(w) + ":" + std::to_string(i) + ":" +
                                  std::string(i % 50, static_cast<char>('a' + w)) + ">";
            total += e.size();
            writers[w]->loop()->queueInLoop([this, e, kClients] {
                const hv::SharedSlice frame = share(e);
                for (size_t c = 0; c < kClients; ++c) channel(c)->write(frame);
            });
        }
    }
    for (size_t c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        const std::string got = clients_[c].readSome(total, std::chrono::seconds(10));
        ASSERT_EQ(got.size(), total);
        std::vector<size_t> next(kWriters, 0);
        size_t pos = 0;
        while (pos < got.size()) {
            const size_t end = got.find('>', pos);
            ASSERT_EQ(got[pos], '<');
            ASSERT_NE(end, std::string::npos);
            size_t w = 0, i = 0;
            ASSERT_EQ(std::sscanf(got.c_str() + pos, "<%zu:%zu:", &w, &i), 2);
            ASSERT_LT(w, kWriters);
            ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
            const std::string fill =
                got.substr(got.rfind(':', end) + 1, end - got.rfind(':', end) - 1);
            ASSERT_EQ(fill, std::string(i % 50, static_cast<char>('a' + w)));
            ++next[w];
            pos = end + 1;
        }
    }
    for (auto& w : writers) w->stop(true);
}

INSTANTIATE_TEST_SUITE_P(Channels, FanoutCountTest, ::testing::Values(size_t{8}, size_t{40}),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return std::to_string(param.param) + "Channels";
                         });

// What one case writes to a single channel, in order.
struct Op {
    // Selects the write path: kRaw passes the string itself, kSlice passes a shared slice, and
    // kOwnBlock uses up the current block first so that the slice starts a new one.
    enum Kind { kRaw, kSlice, kOwnBlock } kind;
    std::string bytes;
};

struct SliceCase {
    const char* what;
    // A function rather than a ready list, so the data, about 6 MB in the largest-slice case, is
    // built when the test runs and not during static initialization.
    std::function<std::vector<Op>()> ops;
};

std::vector<Op> as(Op::Kind kind, const std::vector<std::string>& parts) {
    std::vector<Op> ops;
    for (const auto& p : parts) ops.push_back({kind, p});
    return ops;
}

const SliceCase kSliceCases[] = {
    {"adjacent slices", [] { return as(Op::kSlice, burst(2000, 100)); }},
    {"slices between raw writes",
     [] {
         std::vector<Op> ops;
         for (const auto& e : burst(1000, 30))
             ops.push_back({ops.size() % 3 == 0 ? Op::kRaw : Op::kSlice, e});
         return ops;
     }},
    // Each slice in a block of its own: more separate pieces than a channel
    // keeps by reference, so the rest are copied.
    {"slices of many blocks",
     [] { return as(Op::kOwnBlock, burst(3 * hv::Channel::kMaxSlicePieces, 100)); }},
    {"slices larger than a block", [] { return as(Op::kSlice, burst(20, 300 * 1024)); }},
    // Copied bytes fill many pieces of their own; one write larger than a
    // piece in the middle.
    {"raw writes over many copied pieces",
     [] {
         std::vector<Op> ops = as(Op::kRaw, burst(4000, 100));
         ops.insert(ops.begin() + 1500,
                    Op{Op::kRaw, std::string(3 * hv::Channel::kMaxOwnedPieceBytes, 'L')});
         return ops;
     }},
};

// The thread that writes: the channel's loop sends at once what it can.
enum class Writer { kThread, kWritingLoop, kChannelsLoop };

class SliceWriteTest : public FanoutFixture,
                       public ::testing::WithParamInterface<std::tuple<SliceCase, Writer>> {};

TEST_P(SliceWriteTest, PeerReceivesExactlyTheBytesWrittenInOrderAndTheTotalReturnsToZero) {
    const SliceCase& c = std::get<0>(GetParam());
    const Writer writer = std::get<1>(GetParam());
    open(1);
    const std::vector<Op> ops = c.ops();
    std::string expected;
    for (const auto& op : ops) expected += op.bytes;

    auto write_all = [&] {
        hv::SocketChannelPtr ch = channel(0);
        for (const auto& op : ops) {
            int n = -1;
            switch (op.kind) {
                case Op::kRaw:
                    n = ch->write(op.bytes);
                    break;
                case Op::kSlice:
                    n = ch->write(share(op.bytes));
                    break;
                case Op::kOwnBlock: {
                    // A block with only this slice in it: the next share()
                    // starts another one.
                    const std::string big(hv::kSharedBlockBytes - 1, 'x');
                    (void)share(big);
                    n = ch->write(share(op.bytes));
                    break;
                }
            }
            ASSERT_EQ(n, static_cast<int>(op.bytes.size()));
        }
    };
    // The peer reads nothing until every write is made.
    switch (writer) {
        case Writer::kThread:
            write_all();
            break;
        case Writer::kWritingLoop:
            onWriterLoop(write_all);
            break;
        case Writer::kChannelsLoop:
            onChannelsLoop(write_all);
            break;
    }
    const std::string got = clients_[0].readSome(expected.size(), std::chrono::seconds(10));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs from what was written";
    // Everything went out of an open channel (the peer may read the last
    // bytes before the loop has marked them sent): nothing of it is counted
    // any more, neither its own bytes nor its slices' blocks.
    EXPECT_TRUE(wait_until([&] { return channel(0)->writeBufsize() == 0; }));
    EXPECT_EQ(hv::pendingOutputTotal(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliceWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kSliceCases),
                                            ::testing::Values(Writer::kThread, Writer::kWritingLoop,
                                                              Writer::kChannelsLoop)),
                         [](const ::testing::TestParamInfo<std::tuple<SliceCase, Writer>>& p) {
                             std::string name;
                             for (const char* c = std::get<0>(p.param).what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             switch (std::get<1>(p.param)) {
                                 case Writer::kThread:
                                     return name + "_from_a_thread";
                                 case Writer::kWritingLoop:
                                     return name + "_from_a_writing_loop";
                                 case Writer::kChannelsLoop:
                                     break;
                             }
                             return name + "_from_the_channels_loop";
                         });

// A ceiling for one test, whose handler only counts its calls.
class CeilingForTest {
  public:
    explicit CeilingForTest(size_t bytes) {
        hv::setPendingOutputCeiling(bytes, [this](size_t) { ++calls; });
    }
    ~CeilingForTest() { hv::setPendingOutputCeiling(0, nullptr); }
    std::atomic<int> calls{0};
};

TEST_F(FanoutFixture, SharedBlocksCountOnceHoweverManyChannelsHoldThem) {
    // 16 peers that do not read, 32 events of one block each: every channel
    // holds nearly all of them (the kernel takes a few hundred KiB).
    constexpr size_t kClients = 16, kEvents = 32;
    open(kClients);
    ASSERT_EQ(hv::pendingOutputTotal(), 0);
    CeilingForTest ceiling(4u << 20);
    std::string expected;
    for (size_t i = 0; i < kEvents; ++i) {
        const std::string e = std::to_string(i) + std::string(60000, 'a' + i % 26);
        expected += e;
        const hv::SharedSlice frame = share(e);
        for (size_t c = 0; c < kClients; ++c)
            ASSERT_EQ(channel(c)->write(frame), static_cast<int>(e.size()));
    }
    // Each channel's own view counts the frames it holds; the total counts
    // each block once, so the 4 MiB ceiling was never passed.
    const int64_t total = hv::pendingOutputTotal();
    EXPECT_GT(total, 0);
    EXPECT_LE(total, static_cast<int64_t>(kEvents * hv::kSharedBlockBytes));
    EXPECT_GT(sumOfWriteBufsizes(), 8 * static_cast<size_t>(total));
    EXPECT_EQ(ceiling.calls.load(), 0);

    // Half the peers read everything: the others still hold every block
    // they held.
    for (size_t c = 0; c < kClients / 2; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        const std::string got = clients_[c].readSome(expected.size(), std::chrono::seconds(10));
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_TRUE(got == expected);
    }
    EXPECT_TRUE(wait_until([&] { return channel(kClients / 2 - 1)->writeBufsize() == 0; }));
    EXPECT_GT(hv::pendingOutputTotal(), 0);
    EXPECT_LE(hv::pendingOutputTotal(), total);

    // The other half is closed over its limit: what they held leaves the total at once, before
    // their loop has closed them.
    for (size_t c = kClients / 2; c < kClients; ++c) channel(c)->closeOverLimit(4u << 20);
    EXPECT_EQ(hv::pendingOutputTotal(), 0);
    for (size_t c = kClients / 2; c < kClients; ++c) EXPECT_TRUE(clients_[c].waitClosed());
    EXPECT_EQ(hv::pendingOutputTotal(), 0);
}

TEST_F(FanoutFixture, OwnBytesCountForEachChannelAndLeaveWithItsCut) {
    // Copied bytes are each channel's own: 4 peers that do not read, 4 MiB
    // each, pass a 2 MiB ceiling.
    constexpr size_t kClients = 4;
    constexpr int64_t kEach = 4 << 20;
    open(kClients);
    ASSERT_EQ(hv::pendingOutputTotal(), 0);
    CeilingForTest ceiling(2u << 20);
    const std::string chunk(64 * 1024, 'o');
    for (int64_t k = 0; k < kEach / static_cast<int64_t>(chunk.size()); ++k)
        for (size_t c = 0; c < kClients; ++c)
            ASSERT_EQ(channel(c)->write(chunk), static_cast<int>(chunk.size()));
    EXPECT_GT(ceiling.calls.load(), 0);
    // Channels `from`.. hold at least what they have not sent (less than a
    // step each may be unreported) and at most what was written to them.
    const auto held_by = [&](size_t from) {
        int64_t unsent = 0;
        for (size_t c = from; c < kClients; ++c)
            unsent += static_cast<int64_t>(channel(c)->writeBufsize());
        const int64_t t = hv::pendingOutputTotal();
        const int64_t n = static_cast<int64_t>(kClients - from);
        return t > unsent - n * hv::kOutputTotalStep && t <= n * kEach;
    };
    EXPECT_TRUE(held_by(0)) << hv::pendingOutputTotal() << " vs " << sumOfWriteBufsizes();

    // A close over limit takes its channel's bytes out at once (its own figure stays
    // until its loop has closed it); a plain close once the loop has.
    channel(0)->closeOverLimit(2u << 20);
    EXPECT_TRUE(held_by(1)) << hv::pendingOutputTotal() << " vs " << sumOfWriteBufsizes();
    for (size_t c = 1; c < kClients; ++c) channel(c)->close();
    EXPECT_TRUE(wait_until([] { return hv::pendingOutputTotal() == 0; }))
        << hv::pendingOutputTotal() << " bytes still counted";
}

TEST(SharedSliceTest, SlicesOfOneThreadAreAdjacentAndKeepTheirBytes) {
    const hv::SharedSlice a = share("abc");
    // The two-part form joins its pieces into one slice, "def".
    const hv::SharedSlice b = hv::share("de", 2, "f", 1);
    // Fatal on failure, because the offsets compared next mean something only within one block.
    ASSERT_EQ(a.block, b.block);
    EXPECT_EQ(a.offset + a.size, b.offset);
    EXPECT_EQ(std::string(b.data(), b.size), "def");
    EXPECT_TRUE(share("").empty());
    const std::string big(hv::kSharedBlockBytes + 1, 'b');
    // One byte too long for an ordinary block, so it cannot share the block of `a`.
    const hv::SharedSlice c = share(big);
    EXPECT_NE(c.block, a.block);
    EXPECT_EQ(std::string(c.data(), c.size), big);
    // Read again at the end: the later shares must not have moved or overwritten the first slice.
    EXPECT_EQ(std::string(a.data(), a.size), "abc");
}

}  // namespace
