#include "http_admission.h"

#include <gtest/gtest.h>

using webconfigd::http_admission;
using namespace std::chrono_literals;

namespace {

using verdict = http_admission::verdict;

// Six places, one of them kept for logged-in clients.
http_admission::options six_places(size_t per_peer) {
    http_admission::options o;
    o.max_connections = 6;
    o.max_per_peer = per_peer;
    o.reserved = 1;
    return o;
}

TEST(HttpAdmission, NewConnectionsTakeThePlaceOfTheOldestUnprovenOneNeverALoggedInOne) {
    const auto o = six_places(3);
    const auto t = http_admission::clock::now();
    // Index: peer, opened, logged in.
    const std::vector<http_admission::open_conn> mixed = {
        {"uid 1", t + 0s, true},  {"uid 1", t + 1s, false}, {"uid 2", t + 2s, false},
        {"uid 2", t + 3s, false}, {"uid 1", t + 4s, false},
    };
    const std::vector<http_admission::open_conn> logged_in = {
        {"uid 1", t, true}, {"uid 1", t, true}, {"uid 1", t, true},
        {"uid 2", t, true}, {"uid 2", t, true}, {"uid 3", t, true},
    };
    const struct {
        const char* what;
        const std::vector<http_admission::open_conn>* open;
        const char* peer;
        verdict::what_t expected;
        size_t victim;
    } cases[] = {
        {"room for another peer", &mixed, "uid 3", verdict::admit, 0},
        {"a peer at its cap makes room with its own oldest", &mixed, "uid 1",
         verdict::admit_in_place, 1},
        {"a peer at its cap, all logged in", &logged_in, "uid 1", verdict::refuse_peer, 0},
        {"the cap reached, all logged in", &logged_in, "uid 4", verdict::refuse_full, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const verdict v = http_admission::decide(o, *c.open, c.peer);
        EXPECT_EQ(v.what, c.expected);
        if (v.what == verdict::admit_in_place) {
            EXPECT_EQ(v.victim, c.victim);
        }
    }
}

// The unproven share: with 5 of 6 places unproven (1 reserved) the next one
// takes the place of the oldest of the peer that holds the most, even with
// a place free, which stays for a client that logs in.
TEST(HttpAdmission, TheReservedPlacesStayForLoggedInClients) {
    const auto o = six_places(6);
    const auto t = http_admission::clock::now();
    const std::vector<http_admission::open_conn> open = {
        {"uid 2", t + 0s, false}, {"uid 1", t + 1s, false}, {"uid 1", t + 2s, false},
        {"uid 1", t + 3s, false}, {"uid 2", t + 4s, false},
    };
    const verdict v = http_admission::decide(o, open, "uid 3");
    EXPECT_EQ(v.what, verdict::admit_in_place);
    EXPECT_EQ(v.victim, 1u) << "uid 1 holds the most; its oldest goes, not uid 2's older one";
}

TEST(HttpAdmission, TheCapFitsTheDescriptorLimit) {
    const size_t other = http_admission::kOtherDescriptors;
    const struct {
        size_t cap;
        unsigned long long limit;
        bool unlimited;
        size_t expected;
    } cases[] = {
        {512, 1024, false, 512}, {512, 512, false, 512 - other}, {512, other + 1, false, 1},
        {512, 0, true, 512},     {100, 1u << 20, false, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(http_admission::cap_for_descriptors(c.cap, c.limit, c.unlimited), c.expected);
    }
}

}  // namespace
