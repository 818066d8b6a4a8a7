#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using webconfigd::serial_queue;
using webconfigd::worker_pool;

TEST(SerialQueue, RunsTasksOfOneQueueOneAtATimeInOrder) {
    worker_pool pool(4);
    // The capacity of 1000 is well above the 200 pushes, so no push is refused for lack of room.
    auto q = std::make_shared<serial_queue>(pool, 1000);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(q->push([&, i] {
            // A previous count other than 0 means that another task of this queue is still
            // running.
            if (running.fetch_add(1) != 0) overlap = true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
            }
            running.fetch_sub(1);
        }));
    }
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlap.load());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(SerialQueue, ASlowQueueDoesNotHoldUpAnother) {
    worker_pool pool(2);
    auto slow = std::make_shared<serial_queue>(pool, 10);
    auto fast = std::make_shared<serial_queue>(pool, 10);
    std::atomic<bool> release{false};
    std::atomic<bool> fast_done{false};
    slow->push([&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    slow->push([] {});
    fast->push([&] { fast_done = true; });
    EXPECT_TRUE(testsupport::wait_until([&] { return fast_done.load(); }));
    release = true;
    pool.stop();  // before `release` goes out of scope under the running task
}

TEST(SerialQueue, RefusesWhenFullAndAfterClose) {
    worker_pool pool(1);
    auto q = std::make_shared<serial_queue>(pool, 2);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(q->push([&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
    }));
    // A running task no longer counts as pending, so both places are free for the next two pushes
    // and the third is refused.
    ASSERT_TRUE(testsupport::wait_until([&] { return q->pending() == 0; }));
    EXPECT_TRUE(q->push([&] { ++ran; }));
    EXPECT_TRUE(q->push([&] { ++ran; }));
    EXPECT_FALSE(q->push([&] { ++ran; })) << "capacity 2 waiting";
    // Closing comes before the release, so the two waiting tasks are dropped while the first still
    // runs; `ran` therefore ends at 1, not 3.
    q->close();
    EXPECT_FALSE(q->push([&] { ++ran; }));
    release = true;
    ASSERT_TRUE(testsupport::wait_until([&] { return ran.load() >= 1; }));
    pool.stop();
    EXPECT_EQ(ran.load(), 1) << "close() drops the waiting tasks";
}

// A held queue keeps its order without keeping a thread: with one pool
// thread, another queue runs while it is held, and the resumed task comes
// before what was pushed meanwhile, whether the resume comes while the
// holding task still runs or after it returned.
TEST(SerialQueue, HoldKeepsOrderWithoutTakingAThread) {
    for (const bool resume_early : {false, true}) {
        SCOPED_TRACE(resume_early ? "resumed inside the holding task" : "resumed later");
        worker_pool pool(1);
        auto q = std::make_shared<serial_queue>(pool, 10);
        auto other = std::make_shared<serial_queue>(pool, 10);
        std::mutex m;
        std::vector<std::string> order;
        auto note = [&](const char* what) {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(what);
        };
        std::atomic<bool> held{false};
        ASSERT_TRUE(q->push([&] {
            note("holder");
            q->hold();
            if (resume_early) q->resume([&] { note("resumed"); });
            held = true;
        }));
        ASSERT_TRUE(q->push([&] { note("behind"); }));
        ASSERT_TRUE(testsupport::wait_until([&] { return held.load(); }));
        std::atomic<bool> other_ran{false};
        ASSERT_TRUE(other->push([&] { other_ran = true; }));
        EXPECT_TRUE(testsupport::wait_until([&] { return other_ran.load(); }));
        if (!resume_early) {
            {
                std::lock_guard<std::mutex> lock(m);
                EXPECT_EQ(order, std::vector<std::string>({"holder"})) << "nothing runs while held";
            }
            ASSERT_TRUE(q->resume([&] { note("resumed"); }));
        }
        ASSERT_TRUE(testsupport::wait_until([&] {
            std::lock_guard<std::mutex> lock(m);
            return order.size() == 3;
        }));
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(order, std::vector<std::string>({"holder", "resumed", "behind"}));
    }
    // A closed queue drops the resumed task.
    worker_pool pool(1);
    auto q = std::make_shared<serial_queue>(pool, 10);
    std::atomic<bool> held{false};
    ASSERT_TRUE(q->push([&] {
        q->hold();
        held = true;
    }));
    ASSERT_TRUE(testsupport::wait_until([&] { return held.load(); }));
    q->close();
    EXPECT_FALSE(q->resume([] { ADD_FAILURE() << "ran after close"; }));
}

TEST(WorkerPool, StopLetsTheRunningTaskFinishAndRefusesNewOnes) {
    worker_pool pool(1);
    std::atomic<bool> started{false}, finished{false};
    pool.post([&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    // Without this wait, stop() might come before the worker has taken the task, and nothing would
    // be running to finish.
    ASSERT_TRUE(testsupport::wait_until([&] { return started.load(); }));
    pool.stop();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(pool.post([] {}));
}
