// The plug-in: webconfigd with libconfig-plugin.so and the management
// service simulator on the benchmark's private root. N clients log in and
// subscribe over the host's UNIX socket; one publisher writes NUL-terminated
// alarm texts to the alarm socket, which the plug-in passes to every
// subscriber followed by 05 07 07 05.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fanout.h"

namespace fanout {

namespace {

using json = nlohmann::json;

// Reads until `s.pending` holds a whole text; returns it (and keeps what
// follows it in s.pending).
bool read_text(subscriber& s, std::string& out, std::string& error) {
    char buf[16 * 1024];
    for (;;) {
        const auto at = s.pending.find(kDelimiter, 0, kDelimiterLen);
        if (at != std::string::npos) {
            out = s.pending.substr(0, at);
            s.pending.erase(0, at + kDelimiterLen);
            return true;
        }
        pollfd pf{s.fd, POLLIN, 0};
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
bool call(subscriber& s, const json& request, const char* member, json& reply, std::string& error) {
    const std::string text = request.dump() + kDelimiter;
    if (!write_all(s.fd, text.data(), text.size())) {
        error = "cannot write to webconfigd";
        return false;
    }
    for (;;) {
        std::string t;
        if (!read_text(s, t, error)) return false;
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

std::unique_ptr<subscriber> client(const std::string& sock, const std::string& password,
                                   std::string& error) {
    auto s = std::make_unique<subscriber>();
    s->fd = connect_unix(sock, error);
    if (s->fd < 0) return nullptr;
    json reply;
    const json login = {{"method", "session.login"},
                        {"args", {{"username", "bench"}, {"password", password}}}};
    if (!call(*s, login, "data", reply, error)) return nullptr;
    const json sid = reply["data"].value("sid", json());
    if (!sid.is_number_integer()) {
        error = "session.login answered without data.sid: " + reply.dump();
        return nullptr;
    }
    const json sub = {{"method", "subscribe"}, {"sub_id", 1}, {"args", {{"user", {{"sid", sid}}}}}};
    if (!call(*s, sub, "sub_id", reply, error)) return nullptr;
    return s;
}

struct device {
    pid_t sim = -1, host = -1;
    ~device() {
        stop_process(host, 10000);
        stop_process(sim, 5000);
    }
};

bool connectable(const std::string& path) {
    std::string ignored;
    const int fd = connect_unix(path, ignored);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

run_result skip(const std::string& why) {
    run_result r;
    r.column = "plugin";
    r.mode = "flood";
    r.skipped = why;
    return r;
}

run_result one_run(const run_params& p, const char* mode, pid_t host, const std::string& alarm,
                   std::vector<std::unique_ptr<subscriber>>& subs,
                   const std::vector<std::unique_ptr<subscriber>>& stalled) {
    run_result r;
    r.column = "plugin";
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

std::vector<run_result> run_plugin(const run_params& flood, const run_params& paced,
                                   const plugin_setup& setup) {
    const std::string& root = setup.root;
    const std::string sock = root + "/var/sockets/webconfigd.sock";
    const std::string alarm = root + "/var/sockets/vorn_webs_alarm.sock";
    const std::string mgr = root + "/var/sockets/mgr_api.sock";
    const std::string ready = root + "/webconfigd.ready";
    const std::string host_log = root + "/webconfigd.log";
    const std::string sim_log = root + "/mgrapi-sim.log";
    device dev;

    ::unlink(mgr.c_str());
    // Every subscriber is a session of the one benchmark user.
    dev.sim = spawn(setup.mgrapi_sim,
                    {"--root", root, "--no-bus", "--max-sessions", "1000000",
                     "--max-sessions-per-user", "1000000"},
                    sim_log);
    if (!wait_for([&] { return connectable(mgr) || wait_process(dev.sim, 0) >= 0; }, 10000) ||
        !connectable(mgr))
        return {skip("mgrapi-sim did not come up; its log " + sim_log + ":\n" +
                     last_lines(sim_log, 5))};

    ::unlink(ready.c_str());
    std::vector<std::string> args{"--plugin",     setup.plugin, "--http",      "none",
                                  "--ready-file", ready,        "--log-level", "warn"};
    args.insert(args.end(), setup.host_args.begin(), setup.host_args.end());
    dev.host = spawn(setup.webconfigd, args, host_log);
    if (!wait_for([&] { return file_exists(ready) || wait_process(dev.host, 0) >= 0; }, 15000) ||
        !file_exists(ready) || !connectable(alarm)) {
        dev.host = -1;
        return {skip("webconfigd did not come up (or its alarm socket is missing); its log " +
                     host_log + ":\n" + last_lines(host_log, 5))};
    }

    // Log in and subscribe, a few clients at a time (every login checks a
    // password hash). The last flood.stalled of them never read.
    const int everyone = flood.clients + flood.stalled;
    std::vector<std::unique_ptr<subscriber>> subs(static_cast<size_t>(everyone));
    std::mutex mu;
    std::string first_error;
    {
        std::vector<std::thread> th;
        const int workers = std::min(everyone, 8);
        for (int w = 0; w < workers; ++w)
            th.emplace_back([&, w] {
                for (int i = w; i < everyone; i += workers) {
                    std::string error;
                    auto s = client(sock, setup.password, error);
                    std::lock_guard<std::mutex> lock(mu);
                    if (!s && first_error.empty()) first_error = error;
                    subs[static_cast<size_t>(i)] = std::move(s);
                }
            });
        for (auto& t : th) t.join();
    }
    if (!first_error.empty()) return {skip("client set-up: " + first_error)};

    std::vector<std::unique_ptr<subscriber>> stalled;
    for (int i = 0; i < flood.stalled; ++i) {
        stalled.push_back(std::move(subs.back()));
        subs.pop_back();
    }
    std::vector<run_result> out;
    out.push_back(one_run(flood, "flood", dev.host, alarm, subs, stalled));
    stalled.clear();
    if (paced.rate > 0) out.push_back(one_run(paced, "paced", dev.host, alarm, subs, stalled));
    subs.clear();
    // The host must still be there and end cleanly.
    const int rc = stop_process(dev.host, 10000);
    dev.host = -1;
    if (rc != 0)
        for (auto& r : out)
            if (r.failure.empty())
                r.failure = "webconfigd ended with status " + std::to_string(rc) + " (log " +
                            host_log + ")";
    return out;
}

}  // namespace fanout
