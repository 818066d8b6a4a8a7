// Redis pub/sub: a private redis-server on a UNIX socket, N SUBSCRIBE
// clients, one publisher pipelining PUBLISH through hiredis. Redis has no
// flow control of its own, so the publisher is held to the same window of
// events not yet received by every reader as every other column.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fanout.h"

namespace fanout {

namespace {

// An array and not a pointer, because encode takes the length from sizeof.
constexpr char kChannel[] = "bench";

// The publisher's replies (one integer per PUBLISH: how many subscribers got
// it), read without blocking between batches.
struct reply_drain {
    // Borrowed from the publisher's redisContext, which closes it; the destructor here frees only
    // the parser.
    int fd = -1;
    redisReader* rr = redisReaderCreate();
    uint64_t replies = 0;
    uint64_t short_counts = 0;  // replies naming fewer receivers than subscribed
    long long expected = 0;
    std::string error;
    ~reply_drain() { redisReaderFree(rr); }

    // Waits up to timeout_ms for the first data, then takes whatever else is ready without
    // waiting. Having nothing to read counts as success; false means a closed connection, a read
    // error or a refused PUBLISH.
    bool pump(int timeout_ms) {
        char buf[64 * 1024];
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, timeout_ms) <= 0) return true;
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                error = "redis-server closed the publisher's connection";
                return false;
            }
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            redisReaderFeed(rr, buf, static_cast<size_t>(n));
            void* reply = nullptr;
            // An incomplete reply gives REDIS_OK with a null pointer, which ends the loop; the
            // parser keeps the fragment until the next feed.
            while (redisReaderGetReply(rr, &reply) == REDIS_OK && reply) {
                auto* r = static_cast<redisReply*>(reply);
                if (r->type == REDIS_REPLY_INTEGER) {
                    // Only the reading clients are expected. With 100 of them and 5 stalled,
                    // counts from 105 down to 100 pass as Redis cuts off the stalled ones, and 99
                    // means that a reader is gone.
                    if (r->integer < expected) ++short_counts;
                } else if (r->type == REDIS_REPLY_ERROR) {
                    error = std::string("PUBLISH: ") + r->str;
                }
                ++replies;
                freeReplyObject(r);
                reply = nullptr;
            }
            if (!error.empty()) return false;
            timeout_ms = 0;
        }
    }
};

// Has no destructor, so each return from run_redis() after a successful start must stop the
// process itself.
struct server {
    pid_t pid = -1;
    std::string sock;
    std::string log;
};

bool start_server(const std::string& bin, const std::string& dir, server& s, std::string& error) {
    s.sock = dir + "/redis.sock";
    s.log = dir + "/redis.log";
    ::unlink(s.sock.c_str());
    // Port 0 turns TCP off, and the empty save list with appendonly off keeps disk writes out of
    // the figures. The buffer limit governs stalled subscribers: Redis cuts one off at 32 MB of
    // unsent output, or after 60 s above 8 MB.
    s.pid = spawn(bin,
                  {"--port",
                   "0",
                   "--unixsocket",
                   s.sock,
                   "--unixsocketperm",
                   "700",
                   "--save",
                   "",
                   "--appendonly",
                   "no",
                   "--dir",
                   dir,
                   "--daemonize",
                   "no",
                   "--maxclients",
                   "20000",
                   "--loglevel",
                   "warning",
                   "--client-output-buffer-limit",
                   "pubsub 32mb 8mb 60"},
                  s.log);
    if (s.pid < 0) {
        error = "cannot start redis-server";
        return false;
    }
    const bool up = wait_for(
        [&] {
            if (wait_process(s.pid, 0) >= 0) return true;  // ended: reported below
            if (!file_exists(s.sock)) return false;
            redisContext* c = redisConnectUnix(s.sock.c_str());
            bool ok = false;
            if (c && !c->err) {
                auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
                // PONG arrives as a status reply. A server that accepts connections but answers
                // with an error is not ready yet, and the wait goes on.
                ok = r && r->type == REDIS_REPLY_STATUS;
                if (r) freeReplyObject(r);
            }
            if (c) redisFree(c);
            return ok;
        },
        10000);
    // The wait also ends when the process has exited, so its result alone does not prove a running
    // server. Signal 0 delivers nothing and only tests that the process exists.
    if (!up || kill(s.pid, 0) != 0) {
        error = "redis-server did not come up on " + s.sock + "; its log:\n" + last_lines(s.log, 5);
        stop_process(s.pid, 2000);
        s.pid = -1;
        return false;
    }
    return true;
}

std::unique_ptr<subscriber> subscribe(const std::string& sock, std::string& error) {
    redisContext* c = redisConnectUnix(sock.c_str());
    if (!c || c->err) {
        error = std::string("connect to redis-server: ") + (c ? c->errstr : "out of memory");
        if (c) redisFree(c);
        return nullptr;
    }
    auto* r = static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %s", kChannel));
    // The confirmation has three elements: the word subscribe, the channel and the number of
    // subscriptions. It is consumed here, so the new parser below starts at the first published
    // message.
    const bool ok = r && r->type == REDIS_REPLY_ARRAY && r->elements == 3;
    if (r) freeReplyObject(r);
    if (!ok) {
        error = "SUBSCRIBE failed";
        redisFree(c);
        return nullptr;
    }
    auto s = std::make_unique<subscriber>();
    s->kind = framing::redis;
    s->fd = c->fd;
    s->rr = redisReaderCreate();
    c->fd = -1;  // the subscriber owns the socket from here on
    redisFree(c);
    return s;
}

// The publisher's context serves only to open and close the socket: commands are written straight
// to its descriptor and replies are read by reply_drain. As in the plug-in's version, subs is lent
// to the pool and returned for the next run.
run_result one_run(const run_params& p, const char* mode, server& srv,
                   std::vector<std::unique_ptr<subscriber>>& subs,
                   const std::vector<std::unique_ptr<subscriber>>& stalled) {
    run_result r;
    r.column = "redis";
    r.mode = mode;
    redisContext* pubctx = redisConnectUnix(srv.sock.c_str());
    if (!pubctx || pubctx->err) {
        r.skipped = "publisher cannot connect to redis-server";
        if (pubctx) redisFree(pubctx);
        return r;
    }
    reply_drain drain;
    drain.fd = pubctx->fd;
    drain.expected = p.clients;

    reader_pool pool(std::move(subs), p.readers, p.size);
    pool.start();

    std::string payload;
    auto encode = [&](std::string& out, uint64_t seq, uint64_t t) {
        payload.clear();
        append_payload(payload, seq, t, p.size);
        const char* argv[3] = {"PUBLISH", kChannel, payload.data()};
        const size_t lens[3] = {7, sizeof kChannel - 1, payload.size()};
        char* cmd = nullptr;
        // Each argument is sent with its length, so the payload needs no quoting and no
        // terminator. The 7 above is the length of PUBLISH.
        const int n = redisFormatCommandArgv(&cmd, 3, argv, lens);
        if (n > 0) out.append(cmd, static_cast<size_t>(n));
        redisFreeCommand(cmd);
    };
    auto send = [&](const std::string& batch, size_t) {
        // Replies are collected after each batch; left unread, they would fill the socket buffers
        // and in time hold up the server's side of this connection.
        return write_all(pubctx->fd, batch.data(), batch.size()) && drain.pump(0);
    };
    // The publisher's replies are read before the figures, so that a
    // PUBLISH error shows.
    auto settle = [&](uint64_t total) {
        // Ends when every PUBLISH has been answered or pump() reports an error, and gives up after
        // 5 s.
        wait_for([&] { return drain.replies >= total || !drain.pump(10); }, 5000);
    };
    measure_run(r, p, pool, encode, send, srv.pid, &stalled, settle);
    if (!drain.error.empty() && r.failure.empty()) r.failure = drain.error;
    if (drain.short_counts && r.failure.empty())
        r.failure = std::to_string(drain.short_counts) +
                    " PUBLISH replies named fewer receivers than subscribed";
    subs = pool.release();
    redisFree(pubctx);
    return r;
}

}  // namespace

std::vector<run_result> run_redis(const run_params& flood, const run_params& paced,
                                  const std::string& bin, const std::string& dir) {
    std::vector<run_result> out;
    server srv;
    std::string error;
    auto skip = [&](const std::string& why) {
        run_result r;
        r.column = "redis";
        r.mode = "flood";
        r.skipped = why;
        out.push_back(r);
        return out;
    };
    if (!start_server(bin, dir, srv, error)) return skip(error);
    const proc_figures bare = read_proc(srv.pid);
    std::vector<std::unique_ptr<subscriber>> subs;
    for (int i = 0; i < flood.clients; ++i) {
        auto s = subscribe(srv.sock, error);
        if (!s) {
            stop_process(srv.pid, 5000);
            return skip(error);
        }
        subs.push_back(std::move(s));
    }
    for (int i = 0; i < flood.stalled; ++i) {
        auto s = subscribe(srv.sock, error);
        if (!s) {
            stop_process(srv.pid, 5000);
            return skip(error);
        }
        subs.push_back(std::move(s));
    }
    // Subscribed: redis answered each SUBSCRIBE before the next was sent.
    const double idle_kb =
        idle_kb_per_client(bare, read_proc(srv.pid), flood.clients + flood.stalled);
    out = flood_then_paced(
        flood, paced, std::move(subs),
        [&](const run_params& p, const char* mode, std::vector<std::unique_ptr<subscriber>>& ss,
            const std::vector<std::unique_ptr<subscriber>>& stalled) {
            return one_run(p, mode, srv, ss, stalled);
        });
    for (auto& r : out) r.idle_kb_per_client = idle_kb;
    stop_process(srv.pid, 5000);
    return out;
}

}  // namespace fanout
