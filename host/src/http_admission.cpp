#include "http_admission.h"

#include <map>

namespace webconfigd {

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);

// The oldest unproven connection of `peer`.
size_t oldest_unproven(const std::vector<http_admission::open_conn>& open,
                       const std::string& peer) {
    size_t best = kNone;
    for (size_t i = 0; i < open.size(); ++i) {
        const auto& c = open[i];
        if (c.logged_in || c.peer != peer) continue;
        if (best == kNone || c.since < open[best].since) best = i;
    }
    return best;
}
}  // namespace

http_admission::verdict http_admission::decide(const options& o, const std::vector<open_conn>& open,
                                               const std::string& peer) {
    size_t of_peer = 0;
    size_t unproven = 0;
    std::map<std::string, size_t> unproven_of;
    for (const auto& c : open) {
        of_peer += c.peer == peer;
        if (!c.logged_in) {
            ++unproven;
            ++unproven_of[c.peer];
        }
    }
    verdict v;
    if (of_peer >= o.max_per_peer) {
        v.victim = oldest_unproven(open, peer);
        v.what = v.victim == kNone ? verdict::refuse_peer : verdict::admit_in_place;
        return v;
    }
    const size_t unproven_cap = o.max_connections > o.reserved ? o.max_connections - o.reserved : 1;
    if (open.size() >= o.max_connections || unproven >= unproven_cap) {
        const std::string* most = nullptr;
        size_t most_n = 0;
        for (const auto& [p, n] : unproven_of)
            if (n > most_n) {
                most = &p;
                most_n = n;
            }
        v.victim = most ? oldest_unproven(open, *most) : kNone;
        v.what = v.victim == kNone ? verdict::refuse_full : verdict::admit_in_place;
        return v;
    }
    return v;
}

size_t http_admission::cap_for_descriptors(size_t cap, unsigned long long limit, bool unlimited) {
    if (unlimited) return cap;
    if (limit <= kOtherDescriptors + 1) return 1;
    const unsigned long long room = limit - kOtherDescriptors;
    return room < cap ? static_cast<size_t>(room) : cap;
}

}  // namespace webconfigd
