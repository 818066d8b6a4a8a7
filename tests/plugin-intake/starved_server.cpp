// A publisher server of the plug-in that runs out of descriptors, for
// accept_starved_test.cpp (a process of its own: it lowers its descriptor
// limit and uses up every descriptor).
//
//   intake_starved_server SOCKET CLIENTS HOLD_MS
//
// Listens on SOCKET, connects CLIENTS sockets to it after every other
// descriptor is taken, waits for the first failed accept, holds the
// starvation HOLD_MS longer, frees the descriptors and waits for every
// client's greeting. Prints one line on standard output:
//   failures=N lines=N advice=0|1 greeted=N elapsed_ms=N
// failures: accepts that failed (each is a wakeup of the server's loop);
// lines: the event library's lines about them; advice: a line says to raise
// the descriptor limit; elapsed_ms: from the first connect to the last
// greeting. Exit status 0, or 1 with a line on standard error.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hv/hlog.h"
#include "kvn-event-handler.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<unsigned long long> g_failures{0};
std::atomic<int> g_lines{0};
std::atomic<bool> g_advice{false};

// The logger's lines about accepting, counted (never written: upstream
// libhv alone writes one per failed accept). A run of failures has a line
// when it begins and one when accepting works again, which counts the
// failures in between.
void count_line(int /*level*/, const char* buf, int len) {
    const std::string line(buf, static_cast<size_t>(len));
    const auto again = line.find("works again (");
    if (again != std::string::npos) {
        ++g_lines;
        g_failures += std::strtoull(line.c_str() + again + 13, nullptr, 10);
    } else if (line.find("accept error") != std::string::npos ||
               line.find("server: accept on") != std::string::npos ||
               line.find("no descriptor for a waiting publisher connection") != std::string::npos) {
        ++g_lines;
        ++g_failures;
        if (line.find("ulimit -n") != std::string::npos) g_advice = true;
    }
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = clock_type::now() + timeout;
    while (!pred()) {
        if (clock_type::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool greeted(int fd, std::string& got) {
    while (got.size() < 4) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char b[4];
        const ssize_t n = ::recv(fd, b, 4 - got.size(), MSG_DONTWAIT);
        if (n <= 0) return false;
        got.append(b, static_cast<size_t>(n));
    }
    return got == kPublisherGreeting;
}

int fail(const char* what) {
    std::fprintf(stderr, "starved_server: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: intake_starved_server SOCKET CLIENTS HOLD_MS\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = argv[1];
    const int clients = std::atoi(argv[2]);
    const auto hold = std::chrono::milliseconds(std::atoi(argv[3]));
    logger_set_handler(hv_default_logger(), count_line);

    // A small limit, so that using it up is quick.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("getrlimit");
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("setrlimit");

    event_server server;
    server.socket_name = "maep socket";
    if (!server.create_uds_socket(path)) return fail("create_uds_socket");
    server.start();
    // The server's loop has all it needs before the descriptors run out.
    // The probe stays open until the end: its close would free the
    // server's descriptor of it at some moment of the loop's choosing.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        std::string got;
        if (probe < 0 || ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            !wait_until([&] { return greeted(probe, got); }, std::chrono::seconds(5)))
            return fail("the first connection was not greeted");
    }

    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket");
        sockets.push_back(fd);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Standard error is the test's log: upstream libhv also perror()s
    // every failed accept.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, 2) < 0) return fail("/dev/null");
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }

    const auto start = clock_type::now();
    for (int fd : sockets)
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail("connect");
    const bool starved = wait_until([] { return g_failures.load() > 0; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(hold);
    for (int fd : fillers) ::close(fd);
    std::vector<std::string> got(sockets.size());
    int served = 0;
    wait_until(
        [&] {
            served = 0;
            for (size_t i = 0; i < sockets.size(); ++i) served += greeted(sockets[i], got[i]);
            return served == clients;
        },
        std::chrono::seconds(10));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    server.stop();
    for (int fd : sockets) ::close(fd);
    ::close(probe);
    std::printf("failures=%llu lines=%d advice=%d greeted=%d elapsed_ms=%lld starved=%d\n",
                g_failures.load(), g_lines.load(), g_advice.load() ? 1 : 0, served,
                static_cast<long long>(elapsed.count()), starved ? 1 : 0);
    return 0;
}
