#include "pace_line.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "test_support.h"

using webconfigd::delay_line;
using webconfigd::login_throttle;
using webconfigd::pace_line;
using namespace std::chrono_literals;

namespace {

login_throttle::options pace_of(int per_second) {
    login_throttle::options o;
    o.checks_per_second = per_second;
    o.burst = 1;
    return o;
}

// What the turns of one line saw: who came, in which order, how.
struct turns {
    std::mutex m;
    std::vector<int> came;
    int without_token = 0;
    pace_line::turn make(int who) {
        return [this, who](bool with_token) {
            std::lock_guard<std::mutex> lock(m);
            if (with_token)
                came.push_back(who);
            else
                ++without_token;
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return came.size();
    }
};

// Logins waiting on an empty lane are woken one at a time as tokens come:
// each once, in the order they joined, and the lane's timer wakes about
// once per token (never once per waiter and token).
TEST(PaceLine, WaitersAreWokenOnceEachInOrderWithOneTimerWakeupPerToken) {
    login_throttle throttle(pace_of(50));
    delay_line delays;
    pace_line line(throttle, delays);
    ASSERT_TRUE(line.try_take(true));  // the burst
    turns seen;
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) line.wait_turn(true, seen.make(i));
    EXPECT_FALSE(line.try_take(true)) << "a newcomer waits behind the line";
    ASSERT_TRUE(testsupport::wait_until([&] { return seen.count() == kWaiters; }, 10s));
    std::vector<int> order;
    for (int i = 0; i < kWaiters; ++i) order.push_back(i);
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.came, order);
        EXPECT_EQ(seen.without_token, 0);
    }
    EXPECT_EQ(line.waiting(), 0u);
    // One wakeup per refilled token; one more where a refill is a hair
    // short of a whole token when the timer fires.
    EXPECT_GE(line.timer_wakeups(), static_cast<uint64_t>(kWaiters));
    EXPECT_LE(line.timer_wakeups(), static_cast<uint64_t>(kWaiters + 1));
    delays.stop();
    EXPECT_EQ(seen.count(), static_cast<size_t>(kWaiters)) << "nobody came twice";
}

// A token given back (a correct login) goes to the first in line at once,
// without waiting for the refill; the lanes of first and of repeated
// attempts are apart.
TEST(PaceLine, ATokenGivenBackGoesToTheFirstInLineAtOnce) {
    login_throttle throttle(pace_of(1));  // a refill takes a second
    delay_line delays;
    pace_line line(throttle, delays);
    ASSERT_TRUE(line.try_take(true));
    turns seen;
    line.wait_turn(true, seen.make(1));
    line.wait_turn(true, seen.make(2));
    EXPECT_TRUE(line.try_take(false)) << "first attempts have a lane of their own";
    line.give_back(true);
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.came, std::vector<int>{1});
    }
    EXPECT_EQ(line.waiting(), 1u);
    EXPECT_EQ(line.timer_wakeups(), 0u);
}

// Waiters whose connection has closed give their token back as their turn
// comes: a long line of them is served one after another, never by one
// nested call per waiter (which would run out of stack).
TEST(PaceLine, ALongLineOfTurnsThatGiveTheirTokenBackIsServedWithoutNesting) {
    login_throttle throttle(pace_of(1));
    delay_line delays;
    pace_line line(throttle, delays);
    ASSERT_TRUE(line.try_take(true));
    constexpr int kWaiters = 200000;
    int came = 0;
    for (int i = 0; i < kWaiters; ++i)
        line.wait_turn(true, [&](bool with_token) {
            if (!with_token) return;
            ++came;
            line.give_back(true);
        });
    line.give_back(true);
    EXPECT_EQ(came, kWaiters);
    EXPECT_EQ(line.waiting(), 0u);
    EXPECT_TRUE(line.try_take(true)) << "the last token came back";
}

// Once the delay line has stopped no token can come: a waiter is told so
// at once, and is not kept.
TEST(PaceLine, AStoppedDelayLineTellsTheWaiterThatNoTokenComes) {
    login_throttle throttle(pace_of(1));
    delay_line delays;
    pace_line line(throttle, delays);
    ASSERT_TRUE(line.try_take(false));
    delays.stop();
    turns seen;
    line.wait_turn(false, seen.make(1));
    EXPECT_EQ(seen.count(), 0u);
    EXPECT_EQ(seen.without_token, 1);
    EXPECT_EQ(line.waiting(), 0u);
}

}  // namespace
