// Fan-out writes: shared slices queued by reference, and flushes handed
// from a writing loop to the channels' loop in one task. Real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_annotations.h"
#include "client.h"
#include "hv/EventLoopThread.h"
#include "hv/SharedSlice.h"
#include "hv/TcpServer.h"
#include "test_support.h"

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
    void onWriterLoop(const std::function<void()>& fn) {
        std::promise<void> done;
        writer_.loop()->queueInLoop([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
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

    const hv::Stats before = hv::stats();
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
    auto sends = [&] { return hv::stats().sends - before.sends; };
    EXPECT_TRUE(wait_until([&] { return sends() >= kClients; }));
    EXPECT_LE(sends(), 2 * kClients);
}

TEST_P(FanoutCountTest, SingleEventFromAWritingLoopIsSentWithoutWaitingForTheChannelsLoop) {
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
    release.set_value();
    for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(got[i], text) << "client " << i;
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
    enum Kind { kRaw, kSlice, kOwnBlock } kind;
    std::string bytes;
};

struct SliceCase {
    const char* what;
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
};

class SliceWriteTest : public FanoutFixture,
                       public ::testing::WithParamInterface<std::tuple<SliceCase, bool>> {};

TEST_P(SliceWriteTest, PeerReceivesExactlyTheBytesWrittenInOrder) {
    const SliceCase& c = std::get<0>(GetParam());
    const bool from_loop = std::get<1>(GetParam());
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
    if (from_loop)
        onWriterLoop(write_all);
    else
        write_all();
    const std::string got = clients_[0].readSome(expected.size(), std::chrono::seconds(10));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs from what was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, SliceWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kSliceCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SliceCase, bool>>& p) {
                             std::string name;
                             for (const char* c = std::get<0>(p.param).what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name +
                                    (std::get<1>(p.param) ? "_from_a_loop" : "_from_a_thread");
                         });

TEST_F(FanoutFixture, SliceBytesCountTowardsTheOutputLimit) {
    open(1);
    constexpr uint32_t kLimit = 256 * 1024;
    hv::SocketChannelPtr ch = channel(0);
    ch->setMaxWriteBufsize(kLimit);
    const std::string event(1000, 'e');
    size_t max_seen = 0;
    int result = 0, writes = 0;
    for (; writes < 10000 && result >= 0; ++writes) {
        result = ch->write(share(event));
        max_seen = std::max(max_seen, ch->writeBufsize());
    }
    EXPECT_EQ(result, -1);
    EXPECT_LE(max_seen, kLimit);
    EXPECT_TRUE(clients_[0].waitClosed());
}

TEST_F(FanoutFixture, WritesOfTheLastTaskBeforeTheWritingLoopStopsAreStillSent) {
    open(2);
    const std::string text = "last words\x05\x07\x07\x05";
    writer_.loop()->queueInLoop([&] {
        const hv::SharedSlice frame = share(text);
        channel(0)->write(frame);
        channel(1)->write(text);
        writer_.loop()->stop();
    });
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(clients_[i].readSome(text.size()), text);
}

TEST_F(FanoutFixture, ChannelClosedRightAfterTheWriteStillSendsItThenCloses) {
    open(1);
    const std::string text = "before close\x05\x07\x07\x05";
    onWriterLoop([&] {
        hv::SocketChannelPtr ch = channel(0);
        ASSERT_EQ(ch->write(share(text)), static_cast<int>(text.size()));
        ch->close();
        EXPECT_EQ(ch->write(share(text)), -1);
    });
    EXPECT_EQ(clients_[0].readSome(text.size()), text);
    EXPECT_TRUE(clients_[0].waitClosed());
}

TEST(SharedSliceTest, SlicesOfOneThreadAreAdjacentAndKeepTheirBytes) {
    const hv::SharedSlice a = share("abc");
    const hv::SharedSlice b = hv::share("de", 2, "f", 1);
    ASSERT_EQ(a.block, b.block);
    EXPECT_EQ(a.offset + a.size, b.offset);
    EXPECT_EQ(std::string(b.data(), b.size), "def");
    EXPECT_TRUE(share("").empty());
    const std::string big(hv::kSharedBlockBytes + 1, 'b');
    const hv::SharedSlice c = share(big);
    EXPECT_NE(c.block, a.block);
    EXPECT_EQ(std::string(c.data(), c.size), big);
    EXPECT_EQ(std::string(a.data(), a.size), "abc");
}

}  // namespace
