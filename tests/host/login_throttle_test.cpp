#include "login_throttle.h"

#include <gtest/gtest.h>

using webconfigd::login_throttle;
using namespace std::chrono_literals;

namespace {

using outcome = login_throttle::outcome;
using decision = login_throttle::decision;

// Fails `n` checked attempts of (peer, user) at `now`, one after another.
void fail_times(login_throttle& t, int n, const std::string& peer, const std::string& user,
                login_throttle::clock::time_point now) {
    for (int i = 0; i < n; ++i) {
        const decision d = t.admit(peer, user, now);
        ASSERT_EQ(d.what, decision::check);
        t.report(d.ticket, outcome::failure, now);
    }
}

// Attempts of (peer, user) and whether each finds a key of it throttled;
// checked attempts end without a verdict, so the table leaves no trace.
struct throttle_case {
    const char* peer;
    const char* user;
    bool throttled;
};
void expect_throttled(login_throttle& t, const std::vector<throttle_case>& cases,
                      login_throttle::clock::time_point now) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.user);
        const decision d = t.admit(c.peer, c.user, now);
        EXPECT_EQ(d.throttled, c.throttled);
        EXPECT_EQ(d.wait > 0ms, c.throttled);
        if (d.what == decision::check) t.report(d.ticket, outcome::no_verdict, now);
    }
}

TEST(LoginThrottle, DelayDoublesFromOneSecondUpToThirtyAfterFiveFailures) {
    const login_throttle t;
    const struct {
        int failures;
        std::chrono::milliseconds delay;
    } cases[] = {{0, 0ms},     {4, 0ms},      {5, 1000ms},   {6, 2000ms},    {7, 4000ms},
                 {9, 16000ms}, {10, 30000ms}, {11, 30000ms}, {1000, 30000ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(t.delay_after(c.failures), c.delay);
    }
}

TEST(LoginThrottle, AttemptsPastTheFreeFailuresWaitForTheirDelay) {
    login_throttle t;
    const auto t0 = login_throttle::clock::now();
    fail_times(t, 5, "uid 1000", "alice", t0);
    // Half a second later: the next check waits the other half.
    decision d = t.admit("uid 1000", "alice", t0 + 500ms);
    EXPECT_TRUE(d.throttled);
    EXPECT_EQ(d.what, decision::check);
    EXPECT_EQ(d.wait, 500ms);
    t.report(d.ticket, outcome::failure, t0 + 1s);
    d = t.admit("uid 1000", "alice", t0 + 1s);
    EXPECT_EQ(d.wait, 2000ms) << "the sixth failure doubles the delay";
    t.report(d.ticket, outcome::success, t0 + 3s);
    d = t.admit("uid 1000", "alice", t0 + 3s);
    EXPECT_FALSE(d.throttled) << "a success clears the peer and the user";
    EXPECT_EQ(d.wait, 0ms);
    EXPECT_EQ(t.keys(), 2u);
}

TEST(LoginThrottle, PeerAndUserCountApartSoOthersAreNotHeldUp) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    fail_times(t, 5, "uid 1000", "alice", now);
    expect_throttled(t,
                     {
                         {"uid 1000", "bob", true},  // the peer is throttled
                         {"uid 0", "alice", true},   // the user is throttled
                         {"uid 0", "bob", false},    // neither
                         {"uid 1000", "", true},     // no user name given
                         {"", "carol", false},
                     },
                     now);
}

TEST(LoginThrottle, OnlyOneAttemptPerKeyIsCheckedAtATime) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    // A burst of parallel attempts: no more than the free failures get a check.
    std::vector<decision> burst;
    for (int i = 0; i < 20; ++i) burst.push_back(t.admit("127.0.0.1", "alice", now));
    int checked = 0;
    for (const auto& d : burst) {
        if (d.what != decision::check) {
            EXPECT_GE(d.wait, 1000ms) << "a refusal is answered late too";
            continue;
        }
        ++checked;
        t.report(d.ticket, outcome::failure, now);
    }
    EXPECT_EQ(checked, 5);

    // Throttled now: one attempt waits, the ones beside it are refused.
    const decision waiting = t.admit("127.0.0.1", "alice", now);
    EXPECT_EQ(waiting.what, decision::check);
    EXPECT_EQ(t.admit("127.0.0.1", "mallory", now).what, decision::refuse);
    EXPECT_EQ(t.admit("uid 0", "alice", now).what, decision::refuse);
    // An attempt that ends without a verdict frees the key and adds no failure.
    t.report(waiting.ticket, outcome::no_verdict, now);
    const decision next = t.admit("127.0.0.1", "alice", now + 1s);
    EXPECT_EQ(next.what, decision::check);
    EXPECT_EQ(next.wait, 0ms);
    t.report(next.ticket, outcome::failure, now + 1s);
    EXPECT_EQ(t.admit("127.0.0.1", "alice", now + 1s).wait, 2000ms);
}

TEST(LoginThrottle, QuietKeysAreForgottenAndTheTableIsBounded) {
    login_throttle::options o;
    o.max_keys = 4;
    login_throttle t(o);
    const auto now = login_throttle::clock::now();
    fail_times(t, 5, "uid 1", "alice", now);
    // Many user names from one peer: the peer stays (it is used each time).
    for (int i = 0; i < 10; ++i) {
        const decision d = t.admit("uid 1", "name" + std::to_string(i), now + 10s);
        ASSERT_TRUE(d.throttled) << i;
        if (d.what == decision::check) t.report(d.ticket, outcome::failure, now + 10s);
        EXPECT_LE(t.keys(), 4u);
    }
    // Fifteen quiet minutes later nothing is remembered.
    const decision d = t.admit("uid 1", "alice", now + 10s + o.forget_after + 1s);
    EXPECT_FALSE(d.throttled);
}

}  // namespace

namespace {

// Loopback TCP and WebSocket clients come with no peer key: failures under
// many names never throttle another name; a UNIX uid that sprays names is
// throttled as a peer, and no other uid with it.
TEST(LoginThrottle, FailuresUnderOtherNamesNeverHoldUpAnotherUser) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    for (int i = 0; i < 200; ++i) {
        const decision d = t.admit("", "guess" + std::to_string(i), now);
        ASSERT_EQ(d.what, decision::check) << i;
        EXPECT_EQ(t.report(d.ticket, outcome::failure, now), 0ms) << "one failure per name";
    }
    fail_times(t, 5, "uid 1001", "", now);
    expect_throttled(t,
                     {
                         {"", "admin", false},
                         {"uid 1000", "admin", false},
                         {"uid 1001", "admin", true},
                         {"", "guess7", false},
                     },
                     now);
}

// The failure reported for an attempt tells how long the next one of its
// keys waits: nothing below the free failures, then the doubling delay.
TEST(LoginThrottle, SettleTellsTheWaitOfTheNextAttempt) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    const std::chrono::milliseconds expected[] = {0ms, 0ms, 0ms, 0ms, 1000ms, 2000ms, 4000ms};
    auto at = now;
    for (const auto want : expected) {
        const decision d = t.admit("uid 7", "alice", at);
        ASSERT_EQ(d.what, decision::check);
        at += d.wait;
        EXPECT_EQ(t.report(d.ticket, outcome::failure, at), want);
    }
}

// All checks together: `burst` at once, then one per 1/checks_per_second;
// a check that was no failure gives its token back, so correct logins are
// never held however many come at once; a quiet spell fills the bucket
// again. First attempts have a bucket of their own beside the repeated
// ones.
TEST(LoginThrottle, ChecksArePacedAllTogetherAndOnlyFailuresUseThePace) {
    login_throttle::options o;
    o.checks_per_second = 10;
    o.burst = 3;
    login_throttle t(o);
    const auto now = login_throttle::clock::now();
    const struct {
        std::chrono::milliseconds at;
        std::chrono::milliseconds wait;  // of pace(); 0: a token taken
        bool give_back;
    } cases[] = {
        {0ms, 0ms, false},     {0ms, 0ms, false},      {0ms, 0ms, false},  // the burst
        {0ms, 100ms, false},   {50ms, 50ms, false},                        // asked again later
        {100ms, 0ms, true},    {100ms, 0ms, false},                        // one given back
        {100ms, 100ms, false}, {5000ms, 0ms, false},   {5000ms, 0ms, false},
        {5000ms, 0ms, false},  {5000ms, 100ms, false},  // full again: three
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        EXPECT_EQ(t.pace(now + c.at, true), c.wait);
        if (c.give_back) t.unpace(true);
    }
    EXPECT_EQ(t.pace(now + 5000ms, false), 0ms) << "a first attempt waits behind no repeated one";
}

}  // namespace
