#pragma once
// Metrics of the event library layer (counters), for the host's /metrics text.
//
// Process-wide counters (hv::metrics()) are kept per writing thread and summed
// on demand, so counting costs a writer no shared cache line. Per-server
// counters are relaxed atomics written on the server's loop threads
// (TcpServerEventLoopTmpl::metrics()). Thread rules: any thread; a snapshot
// is not atomic across fields.

#include <cstdint>
#include <string>
#include <vector>

namespace hv {

struct Metrics {
    // Bytes and write calls handed to channels (SocketChannel::write), over
    // every channel of the process, accepted or not.
    uint64_t bytes_written = 0;
    uint64_t writes = 0;
    // System calls that handed channel output to the kernel (socket
    // channels only; a call that sends pending output of many writes counts
    // once).
    uint64_t sends = 0;
    // Channels closed because their pending output passed the output limit.
    uint64_t closed_over_limit = 0;
};

// Snapshot of the process-wide counters.
Metrics metrics();

struct ServerMetrics {
    uint64_t connections_accepted = 0;  // connections taken into service
    uint64_t bytes_received = 0;        // bytes read from all connections
    uint64_t messages_received = 0;     // packages handed to onMessage
};

// The counters of one server of the process, named by what it listens on
// (a UNIX socket path, or host:port).
struct ServerMetricsEntry {
    std::string address;
    ServerMetrics metrics;
};

// Every server of the process that is alive and has had a listening socket,
// in the order in which they got it. Any thread.
std::vector<ServerMetricsEntry> server_metrics();

}  // namespace hv
