// Event loop: queued work, timers and timer ids, the loop thread.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hv/EventLoop.h"
#include "hv/EventLoopThread.h"
#include "test_support.h"

namespace {

using testsupport::wait_until;

class LoopThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { thread_.start(true); }
    // Runs after the test body has returned, when its locals are already gone. A repeating timer
    // whose callback refers to such locals therefore has to be ended in the test itself.
    void TearDown() override { thread_.stop(true); }
    hv::EventLoop& loop() { return *thread_.loop(); }

    hv::EventLoopThread thread_;
};

TEST_F(LoopThreadTest, RepeatingTimerPassesTheSameIdEveryTime) {
    std::mutex m;
    std::vector<hv::TimerID> seen;
    const hv::TimerID id = loop().generateTimerID();
    // Passing an id made beforehand arms the timer under that id, and the same value must come
    // back from the call and in each callback.
    const hv::TimerID armed = loop().setTimerInLoop(
        5,
        [&](hv::TimerID tid) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(tid);
        },
        INFINITE, id);
    EXPECT_EQ(armed, id);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() >= 5;
    }));
    loop().killTimer(id);
    std::lock_guard<std::mutex> lock(m);
    for (hv::TimerID t : seen) EXPECT_EQ(t, id);
}

TEST_F(LoopThreadTest, TimerWithRepeatCountFiresThatOftenThenStops) {
    std::atomic<int> calls{0};
    std::atomic<bool> marker{false};
    loop().setTimerInLoop(
        2, [&](hv::TimerID) { ++calls; }, 3);
    // Shows only that three calls were reached; whether a fourth follows is settled by the marker
    // below.
    ASSERT_TRUE(wait_until([&] { return calls.load() == 3; }));
    // A later one-shot timer runs after any further expiry would have.
    loop().setTimeout(50, [&](hv::TimerID) { marker = true; });
    ASSERT_TRUE(wait_until([&] { return marker.load(); }));
    // At 2 ms per period, some 25 more expiries would have fitted into the 50 ms before the
    // marker.
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(LoopThreadTest, KillTimerFromInsideItsOwnCallbackStopsIt) {
    std::atomic<int> calls{0};
    std::atomic<bool> marker{false};
    loop().setInterval(2, [&](hv::TimerID tid) {
        // Increments first, so the third call is the one that kills the timer, using the id it was
        // handed.
        if (++calls == 3) loop().killTimer(tid);
    });
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 3; }));
    loop().setTimeout(50, [&](hv::TimerID) { marker = true; });
    ASSERT_TRUE(wait_until([&] { return marker.load(); }));
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(LoopThreadTest, SetTimerWithAnExistingIdReplacesTheTimer) {
    std::atomic<int> first{0}, second{0};
    const hv::TimerID id = loop().generateTimerID();
    loop().setTimerInLoop(
        2, [&](hv::TimerID) { ++first; }, INFINITE, id);
    ASSERT_TRUE(wait_until([&] { return first.load() > 0; }));
    loop().setTimerInLoop(
        2, [&](hv::TimerID) { ++second; }, INFINITE, id);
    // Waits for three calls of the new callback, so the replacement has surely taken effect before
    // the old counter is read.
    ASSERT_TRUE(wait_until([&] { return second.load() > 2; }));
    const int frozen = first.load();
    std::atomic<bool> marker{false};
    loop().setTimeout(30, [&](hv::TimerID) { marker = true; });
    ASSERT_TRUE(wait_until([&] { return marker.load(); }));
    // The old callback must stay silent for another 30 ms, or about 15 of its periods.
    EXPECT_EQ(first.load(), frozen);
    loop().killTimer(id);
}

TEST_F(LoopThreadTest, RunInLoopFromTheLoopThreadRunsAtOnceQueueInLoopDoesNot) {
    // The checked flags start at the opposite of what is expected, so they also fail if the task
    // never sets them.
    std::atomic<bool> done{false}, in_loop{false}, ran_inline{false}, queued_ran_inline{true};
    loop().queueInLoop([&] {
        in_loop = loop().isInLoopThread();
        bool a = false;
        loop().runInLoop([&a] { a = true; });
        ran_inline = a;
        // Shared, because the inner task runs after this one has returned and its locals are gone.
        // `a` above can be captured by reference, as that task finishes before runInLoop returns.
        auto b = std::make_shared<bool>(false);
        loop().queueInLoop([b, &done] {
            *b = true;
            done = true;
        });
        // Still inside the outer task on the loop's only thread, so the queued one cannot have run
        // yet.
        queued_ran_inline = *b;
    });
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    EXPECT_TRUE(in_loop.load());
    EXPECT_TRUE(ran_inline.load());
    EXPECT_FALSE(queued_ran_inline.load());
}

TEST_F(LoopThreadTest, TimerIdsFromManyThreadsAreUnique) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<hv::TimerID>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector and the outer one is not resized, so no
            // lock is needed.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(loop().generateTimerID());
        });
    for (auto& th : threads) th.join();
    std::set<hv::TimerID> all;
    for (auto& v : ids) all.insert(v.begin(), v.end());
    // A duplicate would collapse in the set and leave fewer than 8,000 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(all.count(INVALID_TIMER_ID), 0u);
}

TEST(EventLoopTest, WorkQueuedBeforeRunRunsOnTheLoopThreadOnceItStarts) {
    auto loop = std::make_shared<hv::EventLoop>();
    std::atomic<bool> ran{false};
    std::atomic<bool> on_loop{false};
    std::thread::id runner;
    // Not running: runInLoop queues even on the constructing thread.
    loop->runInLoop([&] {
        on_loop = loop->isRunning() && loop->isInLoopThread();
        // A plain variable; it is written before the atomic `ran` is set and read only after that
        // has been seen.
        runner = std::this_thread::get_id();
        ran = true;
    });
    // Checked before a thread is given the loop, so the task can only be waiting in the queue.
    EXPECT_FALSE(ran.load());
    // setTimer before run() from the constructing thread.
    std::atomic<int> fired{0};
    loop->setTimer(
        1, [&](hv::TimerID) { ++fired; }, 1);

    hv::EventLoopThread thread(loop);
    thread.start(true);
    ASSERT_TRUE(wait_until([&] { return ran.load() && fired.load() == 1; }));
    EXPECT_TRUE(on_loop.load());
    EXPECT_NE(runner, std::this_thread::get_id());
    thread.stop(true);
    EXPECT_FALSE(loop->isRunning());
}

TEST(EventLoopTest, StopBeforeRunMakesRunReturnAndTheLoopCanRunAgain) {
    hv::EventLoop loop;
    // The stop request must be remembered until run(), or the next line would block forever. The
    // first run() also uses it up, since the second one below gets to execute its task.
    loop.stop();
    loop.run();  // returns at once
    EXPECT_FALSE(loop.isRunning());
    std::atomic<int> n{0};
    loop.queueInLoop([&] {
        ++n;
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(n.load(), 1);
}

TEST(EventLoopThreadTest, PreRunsBeforeStartReturnsAndPostAfterTheLoopEnds) {
    hv::EventLoopThread thread;
    std::atomic<bool> pre{false}, post{false};
    std::atomic<bool> pre_on_loop{false};
    thread.start(
        true,
        [&] {
            pre_on_loop = thread.loop()->isInLoopThread();
            pre = true;
        },
        [&] { post = true; });
    // No polling here: start(true) itself must not return before the first hook has run, just as
    // stop(true) below must wait for the second.
    EXPECT_TRUE(pre.load());
    EXPECT_TRUE(pre_on_loop.load());
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(post.load());
    thread.stop(true);
    EXPECT_TRUE(post.load());
    EXPECT_FALSE(thread.isRunning());
}

}  // namespace
