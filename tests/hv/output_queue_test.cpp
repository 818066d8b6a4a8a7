// A channel's output queue on its own: what it holds and counts against a
// plain string of the bytes written, through appends, the writer's sends
// from the waiting part, the loop's sends of the in-flight part, and cuts.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hv/OutputQueue.h"

namespace {

using hv::detail::OutputQueue;

std::string bytesOf(const iovec* iov, int cnt) {
    std::string s;
    for (int i = 0; i < cnt; ++i)
        s.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return s;
}

// Everything the queue would still send, in order.
std::string rest(const OutputQueue& q) {
    iovec iov[1024];
    return bytesOf(iov, q.gatherAll(iov, 1024));
}

// Fresh slices of one block, adjacent to each other.
struct Slices {
    hv::SliceArena arena;
    hv::SharedSlice take(const std::string& s) { return arena.take(s.data(), s.size()); }
};

TEST(OutputQueue, RandomAppendsAndSendsKeepTheBytesAndTheCountsOfAStringModel) {
    // The model: what was written and not yet sent. Every step compares the
    // queue's bytes and size() with it; the writer sends from the waiting
    // part only while nothing is in flight, as the channel does.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Slices slices;
        OutputQueue q;
        std::string model;
        char next = 'a';
        for (int step = 0; step < 400; ++step) {
            const unsigned op = rng() % 6;
            const std::string bytes(1 + rng() % 3000, next);
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
            if (op == 0) {
                q.append(bytes.data(), bytes.size());
                model += bytes;
            } else if (op == 1) {
                // Slices from a block of their own now and then, so that
                // some are not adjacent to what is queued.
                if (rng() % 4 == 0) slices.arena = hv::SliceArena();
                q.append(slices.take(bytes));
                model += bytes;
            } else if (op == 2 && q.inFlightSent()) {
                q.takeWaiting();
            } else if (op >= 3 && !q.empty()) {
                iovec iov[64];
                const bool in_flight = !q.inFlightSent();
                const int cnt = in_flight ? q.gatherInFlight(iov, 64) : q.gatherWaiting(iov, 64);
                const std::string front = bytesOf(iov, cnt);
                ASSERT_EQ(model.compare(0, front.size(), front), 0);
                const size_t n = op == 5 ? front.size() : rng() % (front.size() + 1);
                if (in_flight)
                    q.consumeInFlight(n);
                else
                    q.consumeWaiting(n);
                model.erase(0, n);
            }
            ASSERT_EQ(q.size(), model.size());
            ASSERT_EQ(q.empty(), model.empty());
            ASSERT_TRUE(rest(q) == model);
        }
    }
}

TEST(OutputQueue, AWriterSendOfEverythingLeavesNothingReportedWaiting) {
    Slices slices;
    OutputQueue q;
    q.append("abc", 3);
    q.append(slices.take("defg"));
    q.append(slices.take("hi"));
    iovec iov[8];
    const int cnt = q.gatherWaiting(iov, 8);
    EXPECT_EQ(bytesOf(iov, cnt), "abcdefghi");
    EXPECT_EQ(cnt, 2) << "adjacent slices make one piece";
    q.consumeWaiting(9);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.hasWaiting());
    EXPECT_EQ(q.owned(), 0u);
}

TEST(OutputQueue, CopiedBytesAreHeldInBoundedPiecesAndSlicePiecesAreCapped) {
    OutputQueue q;
    const std::string chunk(OutputQueue::kMaxOwnedPieceBytes / 4 + 1, 'c');
    for (int i = 0; i < 8; ++i) q.append(chunk.data(), chunk.size());
    iovec iov[1024];
    int cnt = q.gatherWaiting(iov, 1024);
    for (int i = 0; i < cnt; ++i) EXPECT_LE(iov[i].iov_len, OutputQueue::kMaxOwnedPieceBytes);
    EXPECT_EQ(q.owned(), 8 * chunk.size());

    // Slices that never follow each other: the first kMaxSlicePieces are
    // kept by reference, the rest copied.
    OutputQueue s;
    const size_t extra = 5;
    std::vector<hv::SliceArena> arenas(OutputQueue::kMaxSlicePieces + extra);
    for (auto& a : arenas) s.append(a.take("xy", 2));
    EXPECT_EQ(s.size(), 2 * arenas.size());
    EXPECT_EQ(s.owned(), 2 * extra);
    cnt = s.gatherWaiting(iov, 1024);
    EXPECT_EQ(static_cast<size_t>(cnt), OutputQueue::kMaxSlicePieces + 1);
}

TEST(OutputQueue, InFlightOwnBytesCountUntilTheirPieceHasWhollyGone) {
    OutputQueue q;
    const std::string text = "0123456789";
    q.startInFlight(text.data(), text.size(), 4, nullptr);  // 4 went at once
    EXPECT_EQ(rest(q), "456789");
    EXPECT_EQ(q.size(), 6u);
    EXPECT_EQ(q.owned(), 6u);
    q.append("AB", 2);  // waits behind what is in flight
    q.consumeInFlight(5);
    EXPECT_EQ(rest(q), "9AB");
    EXPECT_EQ(q.owned(), 8u) << "the piece is held whole until its last byte goes";
    q.consumeInFlight(1);
    EXPECT_TRUE(q.inFlightSent());
    EXPECT_EQ(q.owned(), 2u);
    ASSERT_TRUE(q.takeWaiting());
    q.consumeInFlight(2);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.takeWaiting());
}

TEST(OutputQueue, AWithdrawnQueueLeavesTheTotalAndKeepsTheInFlightBytesReadable) {
    const int64_t before = hv::pendingOutputTotal();
    {
        Slices slices;
        OutputQueue q;
        const std::string big(2 * hv::kOutputTotalStep, 'b');
        const hv::SharedSlice slice = slices.take("in flight");
        q.startInFlight(slice.data(), slice.size, 3, &slice);
        q.append(big.data(), big.size());
        EXPECT_GT(hv::pendingOutputTotal(), before);
        q.withdraw();
        EXPECT_EQ(hv::pendingOutputTotal(), before);
        EXPECT_EQ(q.owned(), 0u);
        EXPECT_EQ(rest(q), "flight") << "a send under way still reads them";
        EXPECT_EQ(q.size(), 6u);
        q.consumeInFlight(6);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.owned(), 0u);
    }
    EXPECT_EQ(hv::pendingOutputTotal(), before);
}

TEST(OutputQueue, ClearDropsEverythingAndTheTotalReturns) {
    const int64_t before = hv::pendingOutputTotal();
    Slices slices;
    OutputQueue q;
    const std::string big(3 * hv::kOutputTotalStep, 'b');
    q.append(big.data(), big.size());
    ASSERT_TRUE(q.takeWaiting());
    q.consumeInFlight(10);
    q.append(slices.take("more"));
    EXPECT_GT(hv::pendingOutputTotal(), before);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.owned(), 0u);
    EXPECT_EQ(rest(q), "");
    EXPECT_EQ(hv::pendingOutputTotal(), before);
}

}  // namespace
