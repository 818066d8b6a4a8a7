// Events of one publisher read are held until the read has been handled and
// then written to each channel together: each subscriber still receives
// exactly its events, in the order they were read, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery-batch.h"
#include "intake_support.h"
#include "kvn-event-handler.h"
#include "test_support.h"

namespace {

using Audience = delivery_batch::audience;
using intake::alarm_message;
using intake::IntakeTest;
using intake::Publisher;
using testsupport::LogCapture;

const unsigned char kNul[] = {0};

std::string bytes_of(const event_library::chunk& f) {
#if CP_EVENT_LIBHV
    return *f.bytes;
#else
    return std::string(f.data(), f.size);
#endif
}

event_library::chunk chunk_of(const std::string& text) {
    return event_library::make_chunk(text, kNul, 1);
}

// On a thread of its own, so that frames come from a fresh block.
template <class Fn>
void on_fresh_thread(Fn fn) {
    std::thread(fn).join();
}

TEST(DeliveryBatch, NeighboursForTheSameAudienceMergeAndOrderIsKept) {
    on_fresh_thread([] {
        struct step {
            const char* text;
            Audience to;
        };
        const step steps[] = {
            {"a1", Audience::everyone()}, {"a2", Audience::everyone()},
            {"s7", Audience::session(7)}, {"t7", Audience::session(7)},
            {"s8", Audience::session(8)}, {"a3", Audience::everyone()},
        };
        delivery_batch batch;
        EXPECT_TRUE(batch.empty());
        for (const auto& s : steps) batch.add(chunk_of(s.text), s.to);
        const auto got = batch.take();
        EXPECT_TRUE(batch.empty());
        EXPECT_TRUE(batch.take().empty());
        const struct {
            std::string bytes;
            Audience to;
            size_t events;
        } want[] = {
            {std::string("a1\0a2\0", 6), Audience::everyone(), 2},
            {std::string("s7\0t7\0", 6), Audience::session(7), 2},
            {std::string("s8\0", 3), Audience::session(8), 1},
            {std::string("a3\0", 3), Audience::everyone(), 1},
        };
        ASSERT_EQ(got.size(), std::size(want));
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(bytes_of(got[i].chunk), want[i].bytes);
            EXPECT_TRUE(got[i].to == want[i].to);
            EXPECT_EQ(got[i].events, want[i].events);
        }
    });
}

#if !CP_EVENT_LIBHV
// Shared frames merge only where one follows the other in its block; any
// other pair stays two deliveries (still in order).
TEST(DeliveryBatch, SharedFramesThatDoNotFollowEachOtherStayApart) {
    on_fresh_thread([] {
        const auto first = chunk_of("first");
        const auto second = chunk_of("second");
        delivery_batch batch;
        batch.add(second, Audience::everyone());
        batch.add(first, Audience::everyone());
        const auto got = batch.take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(bytes_of(got[0].chunk), std::string("second\0", 7));
        EXPECT_EQ(bytes_of(got[1].chunk), std::string("first\0", 6));
    });
}
#endif

TEST(DeliveryBatch, IsFullFromItsFlushSizeAndEmptyAgainAfterTake) {
    delivery_batch batch;
    const std::string text(1023, 'x');
    size_t added = 0;
    while (!batch.full()) {
        batch.add(chunk_of(text), Audience::everyone());
        added += text.size() + 1;
        ASSERT_LE(added, delivery_batch::kFlushBytes + text.size() + 1);
    }
    EXPECT_GE(added, delivery_batch::kFlushBytes);
    (void)batch.take();
    EXPECT_FALSE(batch.full());
    EXPECT_TRUE(batch.empty());
}

std::vector<std::string> numbered(const std::string& prefix, size_t count, size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string t = "{\"" + prefix + "\":" + std::to_string(i) + ",\"pad\":\"";
        t.append(size > t.size() + 2 ? size - t.size() - 2 : 0, 'p');
        out.push_back(t + "\"}");
    }
    return out;
}

// More than one batch's worth in one write: the batch fills and is
// delivered while the read goes on, then the rest after it.
TEST_F(IntakeTest, BurstOfAlarmsInOneWriteReachesEverySubscriberInOrder) {
    auto& a = subscribe(41, 7);
    auto& b = subscribe(42, nullptr);
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    const auto texts = numbered("alarm", 400, 1000);
    std::string burst;
    for (const auto& t : texts) burst += alarm_message(t);
    ASSERT_GT(burst.size(), delivery_batch::kFlushBytes);
    ASSERT_TRUE(alarm.send(burst));
    for (auto* s : {&a, &b}) {
        std::vector<std::string> got;
        while (got.size() < texts.size()) {
            auto more = s->read_frames(texts.size() - got.size());
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, texts);
        EXPECT_TRUE(s->partial().empty());
    }
}

// Events for everyone and for single sessions, taken in by one handler:
// each channel gets those meant for it, in the order they came.
TEST_F(IntakeTest, MixedAudiencesOfOneBatchKeepTheirOrderPerChannel) {
    auto& s7 = subscribe(51, 7);
    auto& s8 = subscribe(52, 8);
    auto& none = subscribe(53, nullptr);
    const struct {
        const char* text;
        Audience to;
    } steps[] = {
        {"all-1", Audience::everyone()},   {"seven-1", Audience::session(7)},
        {"all-2", Audience::everyone()},   {"eight-1", Audience::session(8)},
        {"seven-2", Audience::session(7)}, {"nobody", Audience::session(99)},
        {"all-3", Audience::everyone()},
    };
    std::promise<void> queued;
    host_.loop()->queueInLoop([&] {
        for (const auto& s : steps)
            plugin_->queue_delivery(config_plugin::kMgrApiSocket, s.text, s.to);
        queued.set_value();
    });
    ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const struct {
        intake::Subscriber* who;
        std::vector<std::string> want;
    } expect[] = {
        {&s7, {"all-1", "seven-1", "all-2", "seven-2", "all-3"}},
        {&s8, {"all-1", "all-2", "eight-1", "all-3"}},
        {&none, {"all-1", "all-2", "all-3"}},
    };
    for (const auto& e : expect) {
        EXPECT_EQ(e.who->read_frames_upto("all-3"), e.want);
        EXPECT_TRUE(intake::nothing_to_read(e.who->peer(), std::chrono::milliseconds(50)));
    }
}

// Publishers that write while their server's loop is busy are all read in
// its next pass (libhv takes every read of a pass into one batch): each
// message to a session is still logged once for each of its channels.
TEST_F(IntakeTest, SessionMessagesOfOneLoopPassAreLoggedOncePerMessageAndChannel) {
    auto& a = subscribe(61, 7);
    auto& b = subscribe(62, 7);
    auto& other = subscribe(63, 8);
    constexpr int kPublishers = 12, kRounds = 3;
    std::vector<std::unique_ptr<Publisher>> publishers;
    for (int i = 0; i < kPublishers; ++i) {
        publishers.push_back(std::make_unique<Publisher>(devpaths::kMgrApiWsSocket));
        ASSERT_EQ(publishers.back()->greeting(), "1234");
    }
    const hv::EventLoopPtr loop = plugin_->mgr_api_server->loop();
    LogCapture log;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::promise<void> held, release;
        std::shared_future<void> released = release.get_future().share();
        loop->queueInLoop([&held, released] {
            held.set_value();
            released.wait();
        });
        held.get_future().wait();
        std::vector<std::string> sent;
        for (int i = 0; i < kPublishers; ++i) {
            sent.push_back(R"({"sid":7,"p":)" + std::to_string(i) + R"(,"r":)" +
                           std::to_string(round) + "}");
            ASSERT_TRUE(
                publishers[static_cast<size_t>(i)]->send(intake::mgr_api_message(sent.back())));
        }
        release.set_value();
        std::sort(sent.begin(), sent.end());
        for (auto* s : {&a, &b}) {
            auto got = s->read_frames(kPublishers);
            std::sort(got.begin(), got.end());  // publishers are read in any order
            EXPECT_EQ(got, sent);
        }
    }
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "sent to sid 7 ["),
              size_t{2} * kPublishers * kRounds);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "sent to sid "),
              size_t{2} * kPublishers * kRounds);
    EXPECT_TRUE(intake::nothing_to_read(other.peer(), std::chrono::milliseconds(50)));
}

// A batch whose delivery is still queued on its server's loop when that
// loop stops is delivered as the plug-in goes, not dropped with the loop.
TEST_F(IntakeTest, ABatchStillWaitingWhenTheServersStopIsDelivered) {
    auto& s = subscribe(71, 7);
    const hv::EventLoopPtr loop = plugin_->alarm_server->loop();
    std::promise<void> queued;
    loop->queueInLoop([&] {
        plugin_->queue_delivery(config_plugin::kAlarmSocket, "left-1", Audience::everyone());
        plugin_->queue_delivery(config_plugin::kAlarmSocket, "left-2", Audience::session(7));
        loop->stop();  // before the batch's delivery can run
        queued.set_value();
    });
    ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(intake::nothing_to_read(s.peer(), std::chrono::milliseconds(50)));
    plugin_.reset();
    EXPECT_EQ(s.read_frames(2), (std::vector<std::string>{"left-1", "left-2"}));
}

#if CP_EVENT_LIBHV
// On libhv a channel is written on its own loop: a thread that delivers
// off that loop hands the writes over, and while the loop is busy it keeps
// at most four hand-overs waiting before it waits itself (libhv would copy
// everything else into the channel's own queue). Released, the loop writes
// every event, in order.
TEST_F(IntakeTest, DeliveriesOffTheLoopWaitForABusyLoopAndKeepTheirOrder) {
    auto& s = subscribe(81, 7);
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    host_.loop()->queueInLoop([&held, released] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    std::atomic<int> delivered{0};
    std::thread deliverer([&] {
        for (int i = 0; i < 6; ++i) {
            plugin_->deliver_to_all("e" + std::to_string(i));
            delivered.fetch_add(1);
        }
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return delivered.load() == 4; }));
    EXPECT_FALSE(testsupport::wait_until([&] { return delivered.load() > 4; },
                                         std::chrono::milliseconds(200)));
    EXPECT_TRUE(intake::nothing_to_read(s.peer(), std::chrono::milliseconds(10)));
    release.set_value();
    deliverer.join();
    EXPECT_EQ(s.read_frames(6), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5"}));
}
#endif

}  // namespace
