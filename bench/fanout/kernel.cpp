// The kernel's limit: the bytes the plug-in would send (text and delimiter),
// written by one thread straight into N UNIX socketpairs. No event library,
// no server process: what is left is system calls and copies.
//
// The writing thread keeps a descriptor table of its own (unshare
// CLONE_FILES): the writing ends are in it, the reading ends in the
// process's, so that neither holds more than N (with both ends in one
// table, N = 10,000 needs 20,000 descriptors, and a container's hard limit
// may be no more than that). It is still one process and one address space:
// the thread creates each pair, hands the reading end over a control socket
// (SCM_RIGHTS) and closes its own copy of it.

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fanout.h"

namespace fanout {

namespace {

// Reading ends handed over in one message, below the kernel's SCM_MAX_FD.
constexpr size_t kEndsPerMessage = 200;

// Control messages of the writing thread, one byte each: reading ends
// (with SCM_RIGHTS), all handed over, set-up failed; and the reader's
// answer that the readers run.
enum : char { kEnds = 'E', kDone = 'D', kFailed = 'F', kGo = 'G' };

bool send_kind(int ctl, char kind, const int* fds = nullptr, size_t count = 0) {
    iovec iov{&kind, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> space;
    if (count > 0) {
        space.resize(CMSG_SPACE(sizeof(int) * count));
        msg.msg_control = space.data();
        msg.msg_controllen = space.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    ssize_t n;
    do {
        n = ::sendmsg(ctl, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// One message: its kind, and the descriptors it carried appended to `fds`.
// 0 when the socket failed or a message came truncated.
char receive_kind(int ctl, std::vector<int>& fds) {
    char kind = 0;
    iovec iov{&kind, 1};
    std::vector<char> space(CMSG_SPACE(sizeof(int) * kEndsPerMessage));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space.data();
    msg.msg_controllen = space.size();
    ssize_t n;
    do {
        n = ::recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return (msg.msg_flags & MSG_CTRUNC) ? 0 : kind;
}

run_result one_run(const run_params& p, bool batched, const char* mode) {
    run_result r;
    r.column = batched ? "kernel_batched" : "kernel";
    r.mode = mode;
    int ctl[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) {
        r.skipped = std::string("control socketpair failed: ") + std::strerror(errno);
        return r;
    }
    std::mutex mu;
    std::string setup_error;                  // guarded by mu
    std::atomic<reader_pool*> pool{nullptr};  // set before kGo is sent

    std::thread writer([&] {
        const auto fail = [&](const std::string& why) {
            {
                std::lock_guard<std::mutex> lock(mu);
                setup_error = why;
            }
            send_kind(ctl[1], kFailed);
        };
        if (unshare(CLONE_FILES) != 0) {
            fail(std::string("unshare(CLONE_FILES) failed: ") + std::strerror(errno));
            return;
        }
        // This thread's copy of the reader's end.
        ::close(ctl[0]);
        std::vector<int> writers, ends;
        const auto close_all = [&] {
            for (int fd : writers) ::close(fd);
            for (int fd : ends) ::close(fd);
            ::close(ctl[1]);
        };
        for (int i = 0; i < p.clients; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                fail(std::string("socketpair ") + std::to_string(i + 1) + " of " +
                     std::to_string(p.clients) + " failed: " + std::strerror(errno));
                close_all();
                return;
            }
            writers.push_back(sv[0]);
            ends.push_back(sv[1]);
            if (ends.size() == kEndsPerMessage || i + 1 == p.clients) {
                if (!send_kind(ctl[1], kEnds, ends.data(), ends.size())) {
                    fail("handing the reading ends over failed");
                    close_all();
                    return;
                }
                for (int fd : ends) ::close(fd);
                ends.clear();
            }
        }
        std::vector<int> none;
        if (!send_kind(ctl[1], kDone) || receive_kind(ctl[1], none) != kGo) {
            close_all();
            return;
        }
        const size_t chunk = p.size + kDelimiterLen;  // a text and its delimiter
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
                        if (!write_all(fd, batch.data() + e * chunk, chunk)) return false;
            }
            return true;
        };
        if (!measure_run(r, p, *pool.load(), encode, send) && r.failure.empty())
            r.failure = "write to a socketpair failed";
        close_all();
    });

    // The reading ends, into this (the process's) table.
    std::vector<int> readers;
    char kind;
    while ((kind = receive_kind(ctl[0], readers)) == kEnds) {
    }
    std::vector<std::unique_ptr<subscriber>> subs;
    for (int fd : readers) {
        auto s = std::make_unique<subscriber>();
        s->fd = fd;
        subs.push_back(std::move(s));
    }
    if (kind != kDone) {
        writer.join();
        std::lock_guard<std::mutex> lock(mu);
        r.skipped = setup_error.empty() ? "the writing thread's set-up failed" : setup_error;
        ::close(ctl[0]);
        ::close(ctl[1]);
        return r;
    }
    reader_pool readers_of_run(std::move(subs), p.readers, p.size);
    readers_of_run.start();
    pool.store(&readers_of_run);
    if (!send_kind(ctl[0], kGo)) {
        r.failure = "the writing thread is gone";
        ::shutdown(ctl[0], SHUT_RDWR);  // so that it does not wait for the word
    }
    writer.join();
    ::close(ctl[0]);
    ::close(ctl[1]);
    return r;
}

}  // namespace

std::vector<run_result> run_kernel(const run_params& flood, const run_params& paced) {
    std::vector<run_result> out;
    out.push_back(one_run(flood, false, "flood"));
    out.push_back(one_run(flood, true, "flood"));
    // A rate of 0 means unpaced, which would only repeat the first flood run.
    if (paced.rate > 0) out.push_back(one_run(paced, false, "paced"));
    return out;
}

}  // namespace fanout
