// The plug-in: webconfigd with libconfig-plugin.so and the management
// service simulator on the benchmark's private root. N clients log in and
// subscribe over the host's UNIX socket; one publisher writes NUL-terminated
// alarm texts to the alarm socket, which the plug-in passes to every
// subscriber followed by 05 07 07 05.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fanout.h"

namespace fanout {

namespace {

using json = nlohmann::json;

// Reads until `s.pending` holds a whole text; returns it (and keeps what
// follows it in s.pending).
bool read_text(subscriber& s, std::string& out, std::string& error) {
    char buf[16 * 1024];
    for (;;) {
        // What is already buffered is searched before the socket is touched: one recv may bring
        // several texts, and waiting for more input could then time out with a complete text in
        // hand. Collecting in pending also copes with a delimiter split between two reads.
        const auto at = s.pending.find(kDelimiter, 0, kDelimiterLen);
        if (at != std::string::npos) {
            out = s.pending.substr(0, at);
            s.pending.erase(0, at + kDelimiterLen);
            return true;
        }
        pollfd pf{s.fd, POLLIN, 0};
        // The limit applies to each wait and not to the whole text, so a reply that arrives in
        // pieces starts the 15 s again with each piece.
        if (::poll(&pf, 1, 15000) <= 0) {
            error = "no reply from webconfigd within 15 s";
            return false;
        }
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "webconfigd closed the connection";
            return false;
        }
        s.pending.append(buf, static_cast<size_t>(n));
    }
}

// Sends `request` and returns the first reply that has `member` (texts in
// between are events of the plug-in, e.g. its pollers').
// Over a WebSocket (s.kind) each request and reply is one text message.
bool call(subscriber& s, const json& request, const char* member, json& reply, std::string& error) {
    const bool ws = s.kind == framing::websocket;
    std::string text = request.dump();
    if (ws) {
        std::string frame;
        ws_append_frame(frame, text.data(), text.size());
        text.swap(frame);
    } else {
        text += kDelimiter;
    }
    if (!write_all(s.fd, text.data(), text.size())) {
        error = "cannot write to webconfigd";
        return false;
    }
    for (;;) {
        std::string t;
        if (!(ws ? ws_read_message(s, t, error) : read_text(s, t, error))) return false;
        json j = json::parse(t, nullptr, false);
        if (!j.is_object()) continue;
        if (j.contains("error")) {
            error = request.value("method", "?") + " refused: " + j.dump();
            return false;
        }
        if (j.contains(member)) {
            reply = std::move(j);
            return true;
        }
    }
}

}  // namespace

bool login_and_subscribe(subscriber& s, const std::string& password, std::string& error) {
    json reply;
    const json login = {{"method", "session.login"},
                        {"args", {{"username", "bench"}, {"password", password}}}};
    if (!call(s, login, "data", reply, error)) return false;
    const json sid = reply["data"].value("sid", json());
    if (!sid.is_number_integer()) {
        error = "session.login answered without data.sid: " + reply.dump();
        return false;
    }
    const json sub = {{"method", "subscribe"}, {"sub_id", 1}, {"args", {{"user", {{"sid", sid}}}}}};
    return call(s, sub, "sub_id", reply, error);
}

namespace {

// A socket file can exist with nobody listening behind it, so only a successful connect counts.
// The probe connection is closed at once.
bool connectable(const std::string& path) {
    std::string ignored;
    const int fd = connect_unix(path, ignored);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int ready_port(const std::string& ready_file, const char* key) {
    std::ifstream in(ready_file);
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
    return 0;
}

run_result alarm_run(const char* column, const run_params& p, const char* mode, pid_t host,
                     const std::string& alarm, std::vector<std::unique_ptr<subscriber>>& subs,
                     const std::vector<std::unique_ptr<subscriber>>& stalled) {
    run_result r;
    r.column = column;
    r.mode = mode;
    std::string error;
    const int pub = connect_unix(alarm, error);
    if (pub < 0) {
        r.skipped = "publisher: " + error;
        return r;
    }
    reader_pool pool(std::move(subs), p.readers, p.size);
    pool.start();
    auto encode = [&](std::string& out, uint64_t seq, uint64_t t) {
        append_payload(out, seq, t, p.size);
        out.push_back('\0');
    };
    auto send = [&](const std::string& batch, size_t) {
        return write_all(pub, batch.data(), batch.size());
    };
    if (!measure_run(r, p, pool, encode, send, host, &stalled) && r.failure.empty())
        r.failure = "write to the alarm socket failed";
    subs = pool.release();
    ::close(pub);
    return r;
}

}  // namespace

device::~device() {
    stop_process(host, 10000);
    stop_process(sim, 5000);
}

int device::stop_host() {
    // webconfigd logs every client's session out as it stops.
    const int rc = stop_process(host, 10000 + clients);
    host = -1;
    return rc;
}

bool device::start(const plugin_setup& setup, bool with_http, std::string& why) {
    const std::string& root = setup.root;
    sock = root + "/var/sockets/webconfigd.sock";
    alarm = root + "/var/sockets/vorn_webs_alarm.sock";
    host_log = root + "/webconfigd.log";
    const std::string mgr = root + "/var/sockets/mgr_api.sock";
    const std::string ready = root + "/webconfigd.ready";
    const std::string sim_log = root + "/mgrapi-sim.log";

    ::unlink(mgr.c_str());
    // Every subscriber is a session of the one benchmark user.
    std::vector<std::string> sim_args{"--root",         root,      "--no-bus",
                                      "--max-sessions", "1000000", "--max-sessions-per-user",
                                      "1000000"};
    sim_args.insert(sim_args.end(), setup.sim_args.begin(), setup.sim_args.end());
    sim = spawn(setup.mgrapi_sim, sim_args, sim_log);
    if (!wait_for([&] { return connectable(mgr) || wait_process(sim, 0) >= 0; }, 10000) ||
        !connectable(mgr)) {
        why = "mgrapi-sim did not come up; its log " + sim_log + ":\n" + last_lines(sim_log, 5);
        return false;
    }

    ::unlink(ready.c_str());
    std::vector<std::string> args{
        "--plugin",     setup.plugin, "--http",      with_http ? "127.0.0.1:0" : "none",
        "--ready-file", ready,        "--log-level", "warn"};
    // webconfigd's own ceiling on all clients' waiting output stays in
    // force: it counts a shared event once, however many subscribers hold
    // it (--host-arg --max-output-total=N sets another).
    // Every subscriber of the WebSocket column is an HTTP connection of
    // one peer (this uid), and none answers pings while the others log in
    // (minutes at 10,000).
    if (with_http)
        args.insert(args.end(),
                    {"--max-http-connections", "1000000", "--max-http-connections-per-peer",
                     "1000000", "--ws-idle-timeout", "86400"});
    args.insert(args.end(), setup.host_args.begin(), setup.host_args.end());
    host = spawn(setup.webconfigd, args, host_log);
    if (!wait_for([&] { return file_exists(ready) || wait_process(host, 0) >= 0; }, 15000) ||
        !file_exists(ready) || !connectable(alarm)) {
        host = -1;
        why = "webconfigd did not come up (or its alarm socket is missing); its log " + host_log +
              ":\n" + last_lines(host_log, 5);
        return false;
    }
    if (with_http) {
        http_port = ready_port(ready, "http");
        if (http_port <= 0) {
            why = "webconfigd's ready file names no HTTP port (" + ready + ")";
            return false;
        }
    }
    return true;
}

std::vector<run_result> flood_then_paced(const run_params& flood, const run_params& paced,
                                         std::vector<std::unique_ptr<subscriber>> subs,
                                         const one_run_fn& one) {
    std::vector<std::unique_ptr<subscriber>> stalled;
    for (int i = 0; i < flood.stalled && !subs.empty(); ++i) {
        stalled.push_back(std::move(subs.back()));
        subs.pop_back();
    }
    std::vector<run_result> out;
    out.push_back(one(flood, "flood", subs, stalled));
    stalled.clear();
    if (paced.rate > 0) out.push_back(one(paced, "paced", subs, {}));
    return out;
}

bool make_clients(int count, const std::function<std::unique_ptr<subscriber>(std::string&)>& make,
                  std::vector<std::unique_ptr<subscriber>>& out, std::string& error) {
    out.clear();
    out.resize(static_cast<size_t>(count));
    std::mutex mu;
    std::string first_error;
    std::vector<std::thread> th;
    const int workers = std::min(count, 8);
    for (int w = 0; w < workers; ++w)
        th.emplace_back([&, w] {
            for (int i = w; i < count; i += workers) {
                std::string e;
                auto s = make(e);
                std::lock_guard<std::mutex> lock(mu);
                if (!s && first_error.empty()) first_error = e;
                out[static_cast<size_t>(i)] = std::move(s);
                if (!first_error.empty()) return;
            }
        });
    for (auto& t : th) t.join();
    error = first_error;
    return first_error.empty();
}

std::vector<run_result> run_device_column(const char* column, bool with_http,
                                          const run_params& flood, const run_params& paced,
                                          const plugin_setup& setup, const client_maker& make) {
    device dev;
    std::string why;
    if (!dev.start(setup, with_http, why)) {
        run_result r;
        r.column = column;
        r.mode = "flood";
        r.skipped = why;
        return {r};
    }
    const proc_figures bare = read_proc(dev.host);

    // The last flood.stalled of the clients never read.
    const int everyone = flood.clients + flood.stalled;
    dev.clients = everyone;
    std::vector<std::unique_ptr<subscriber>> subs;
    std::string first_error;
    if (!make_clients(
            everyone, [&](std::string& e) { return make(dev, e); }, subs, first_error)) {
        run_result r;
        r.column = column;
        r.mode = "flood";
        r.skipped = "client set-up: " + first_error;
        return {r};
    }
    const double idle_kb = idle_kb_per_client(bare, read_proc(dev.host), everyone);

    std::vector<run_result> out = flood_then_paced(
        flood, paced, std::move(subs),
        [&](const run_params& p, const char* mode, std::vector<std::unique_ptr<subscriber>>& ss,
            const std::vector<std::unique_ptr<subscriber>>& stalled) {
            return alarm_run(column, p, mode, dev.host, dev.alarm, ss, stalled);
        });
    for (auto& r : out) r.idle_kb_per_client = idle_kb;
    // The host must still be there and end cleanly.
    const int rc = dev.stop_host();
    if (rc != 0)
        for (auto& r : out)
            if (r.failure.empty())
                r.failure = "webconfigd ended with status " + std::to_string(rc) + " (log " +
                            dev.host_log + ")";
    return out;
}

std::vector<run_result> run_plugin(const char* column, const run_params& flood,
                                   const run_params& paced, const plugin_setup& setup) {
    return run_device_column(column, false, flood, paced, setup,
                             [&](const device& dev, std::string& e) {
                                 auto s = std::make_unique<subscriber>();
                                 s->fd = connect_unix(dev.sock, e);
                                 if (s->fd < 0 || !login_and_subscribe(*s, setup.password, e))
                                     return std::unique_ptr<subscriber>();
                                 return s;
                             });
}

}  // namespace fanout
