// The kernel's limit: the bytes the plug-in would send (text and delimiter),
// written by one thread straight into N UNIX socketpairs. No event library,
// no server process: what is left is system calls and copies.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fanout.h"

namespace fanout {

namespace {

run_result one_run(const run_params& p, bool batched, const char* mode) {
    run_result r;
    r.column = batched ? "kernel_batched" : "kernel";
    r.mode = mode;
    std::vector<int> writers;
    std::vector<std::unique_ptr<subscriber>> subs;
    for (int i = 0; i < p.clients; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            r.skipped = std::string("socketpair ") + std::to_string(i + 1) + " of " +
                        std::to_string(p.clients) + " failed: " + std::strerror(errno);
            for (int fd : writers) ::close(fd);
            return r;
        }
        writers.push_back(sv[0]);
        auto s = std::make_unique<subscriber>();
        s->fd = sv[1];
        subs.push_back(std::move(s));
    }
    reader_pool pool(std::move(subs), p.readers, p.size);
    pool.start();

    const size_t frame = p.size + kDelimiterLen;
    auto encode = [&](std::string& out, uint64_t seq, uint64_t t) {
        append_payload(out, seq, t, p.size);
        out.append(kDelimiter, kDelimiterLen);
    };
    auto send = [&](const std::string& batch, size_t events) {
        if (batched) {
            for (int fd : writers)
                if (!write_all(fd, batch.data(), batch.size())) return false;
        } else {
            for (size_t e = 0; e < events; ++e)
                for (int fd : writers)
                    if (!write_all(fd, batch.data() + e * frame, frame)) return false;
        }
        return true;
    };
    if (!measure_run(r, p, pool, encode, send) && r.failure.empty())
        r.failure = "write to a socketpair failed";
    for (int fd : writers) ::close(fd);
    return r;
}

}  // namespace

std::vector<run_result> run_kernel(const run_params& flood, const run_params& paced) {
    std::vector<run_result> out;
    out.push_back(one_run(flood, false, "flood"));
    out.push_back(one_run(flood, true, "flood"));
    if (paced.rate > 0) out.push_back(one_run(paced, false, "paced"));
    return out;
}

}  // namespace fanout
