#pragma once
// http_admission: whether the HTTP server takes a new connection, and
// which connection makes room for it, so that connections that never get
// anywhere cannot hold the cap.
//
// A connection is "logged in" once its WebSocket client has a session;
// every other one (a request being read, a keep-alive connection, a
// WebSocket that has not logged in) is "unproven". The rules, in order:
//   - a peer (see peer_uid.h) that holds `max_per_peer` connections gets a
//     new one only in place of its own oldest unproven one;
//   - with `max_connections` open, or `max_connections - reserved`
//     unproven ones, a new connection takes the place of the oldest
//     unproven one of the peer that holds the most unproven ones:
//     `reserved` places stay for logged-in clients;
//   - when there is no such connection, the new one is refused.
// A logged-in client is never closed to make room. A new connection is
// the youngest: before it is the oldest of its peer's, all the others have
// had to come after it, time enough for a client to send its request or to
// log in, however fast connections that never do so come and go.
//
// Pure logic over a snapshot of the open connections.
//
// Thread rules: any thread (no state).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace webconfigd {

struct http_admission {
    using clock = std::chrono::steady_clock;
    struct options {
        size_t max_connections = 512;
        size_t max_per_peer = 256;
        size_t reserved = 64;
    };
    struct open_conn {
        std::string peer;
        clock::time_point since;  // opened
        bool logged_in = false;
    };
    struct verdict {
        enum what_t {
            admit,           // take it
            admit_in_place,  // take it, closing `victim` first
            refuse_peer,     // 503: its peer holds max_per_peer
            refuse_full,     // 503: the cap (or the unproven share) is reached
        } what = admit;
        size_t victim = 0;  // index into the snapshot (admit_in_place)
    };

    static verdict decide(const options& o, const std::vector<open_conn>& open,
                          const std::string& peer);

    // Descriptors kept for everything but HTTP connections: the listeners,
    // the client sockets, the plug-in's servers and its management calls.
    static constexpr size_t kOtherDescriptors = 128;
    // The cap that a descriptor limit of `limit` leaves room for (at least
    // 1); `unlimited`: no limit.
    static size_t cap_for_descriptors(size_t cap, unsigned long long limit, bool unlimited);
};

}  // namespace webconfigd
