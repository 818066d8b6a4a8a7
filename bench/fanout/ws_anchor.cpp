// The WebSocket anchor: ws-anchor/broadcast.js (the ws package under
// Node.js) relays what one publisher connection sends to N subscriber
// connections. The publisher sends each event as its own masked text frame,
// a batch of frames per write, like the plug-in column's batch of alarm
// texts.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fanout.h"

namespace fanout {

namespace {

run_result skip(const std::string& why) {
    run_result r;
    r.column = "ws_anchor";
    r.mode = "flood";
    r.skipped = why;
    return r;
}

// The port that broadcast.js printed ("listening PORT"), or 0.
int listening_port(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("listening ", 0) == 0) return std::atoi(line.c_str() + 10);
    return 0;
}

struct anchor {
    pid_t pid = -1;
    ~anchor() { stop_process(pid, 5000); }
};

run_result one_run(const run_params& p, const char* mode, pid_t server, int port,
                   std::vector<std::unique_ptr<subscriber>>& subs,
                   const std::vector<std::unique_ptr<subscriber>>& stalled) {
    run_result r;
    r.column = "ws_anchor";
    r.mode = mode;
    subscriber pub;
    std::string error;
    pub.fd = ws_connect(port, "/pub", pub.pending, error);
    if (pub.fd < 0) {
        r.skipped = "publisher: " + error;
        return r;
    }
    reader_pool pool(std::move(subs), p.readers, p.size);
    pool.start();
    std::string event;
    auto encode = [&](std::string& out, uint64_t seq, uint64_t t) {
        event.clear();
        append_payload(event, seq, t, p.size);
        ws_append_frame(out, event.data(), event.size(), true);
    };
    auto send = [&](const std::string& batch, size_t) {
        return write_all(pub.fd, batch.data(), batch.size());
    };
    if (!measure_run(r, p, pool, encode, send, server, &stalled) && r.failure.empty())
        r.failure = "write to the publisher connection failed";
    subs = pool.release();
    return r;
}

}  // namespace

std::vector<run_result> run_ws_anchor(const run_params& flood, const run_params& paced,
                                      const std::string& node, const std::string& script,
                                      const std::string& dir) {
    const std::string log = dir + "/ws-anchor.log";
    anchor a;
    ::unlink(log.c_str());
    a.pid = spawn(node, {script, "0"}, log);
    int port = 0;
    if (!wait_for(
            [&] {
                port = listening_port(log);
                return port > 0 || wait_process(a.pid, 0) >= 0;
            },
            15000) ||
        port <= 0) {
        a.pid = -1;
        return {skip("node " + script + " did not come up; its log " + log + ":\n" +
                     last_lines(log, 5))};
    }
    const proc_figures bare = read_proc(a.pid);
    const int everyone = flood.clients + flood.stalled;
    std::vector<std::unique_ptr<subscriber>> subs;
    std::string first_error;
    if (!make_clients(
            everyone,
            [&](std::string& e) -> std::unique_ptr<subscriber> {
                auto s = std::make_unique<subscriber>();
                s->kind = framing::websocket;
                s->fd = ws_connect(port, "/sub", s->pending, e);
                return s->fd < 0 ? nullptr : std::move(s);
            },
            subs, first_error))
        return {skip("client set-up: " + first_error)};
    const double idle_kb = idle_kb_per_client(bare, read_proc(a.pid), everyone);

    std::vector<run_result> out = flood_then_paced(
        flood, paced, std::move(subs),
        [&](const run_params& p, const char* mode, std::vector<std::unique_ptr<subscriber>>& ss,
            const std::vector<std::unique_ptr<subscriber>>& stalled) {
            return one_run(p, mode, a.pid, port, ss, stalled);
        });
    for (auto& r : out) r.idle_kb_per_client = idle_kb;
    return out;
}

}  // namespace fanout
