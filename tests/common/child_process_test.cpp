// A program started with cp::spawn holds none of its starter's descriptors
// but standard input, output and error: not a lock the starter took, not
// a listening socket it opened without close-on-exec.
#include "child_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/cp-child-" + std::to_string(getpid()) + "-" +
           name;
}

// A descriptor the starter opens, not close-on-exec, and a check, made after
// the starter closed it, that nobody else holds what it stood for.
struct held_case {
    const char* what;
    std::function<int()> open;
    std::function<bool()> free_again;
};

int lock_fd(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listen_on(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

bool runs_sleep(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    while (std::chrono::steady_clock::now() < end) {
        char target[256] = {};
        const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).find("sleep") != std::string::npos)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ChildProcess, AStartedProgramHoldsNoneOfItsStartersDescriptors) {
    const std::string lock = temp_path("lock");
    uint16_t port = 0;
    const held_case cases[] = {
        {"a file lock", [&] { return lock_fd(lock); },
         [&] {
             const int fd = lock_fd(lock);
             if (fd < 0) return false;
             ::close(fd);
             return true;
         }},
        {"a listening socket",
         [&] {
             const int fd = listen_on(0);
             if (fd >= 0) port = port_of(fd);
             return fd;
         },
         [&] {
             const int fd = listen_on(port);
             if (fd < 0) return false;
             ::close(fd);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        const pid_t child = cp::spawn("/bin/sleep", {"30"});
        ASSERT_GT(child, 0);
        // spawn() returns at the fork: once the child runs sleep, whatever it
        // closes before exec is closed.
        ASSERT_TRUE(runs_sleep(child));
        ::close(fd);
        EXPECT_TRUE(c.free_again()) << "the child still holds it";
        EXPECT_EQ(cp::stop_process(child, 5s), 128 + SIGTERM);
    }
    ::unlink(lock.c_str());
}

// Standard output and error still reach the log, and standard input the
// text given.
TEST(ChildProcess, StandardStreamsStillReachTheChild) {
    const std::string log = temp_path("log");
    ::unlink(log.c_str());
    const pid_t child =
        cp::spawn("/bin/sh", {"-c", "read line; echo \"got $line\"; echo err >&2"}, log, "hello\n");
    ASSERT_GT(child, 0);
    EXPECT_EQ(cp::wait_process(child, 10s), 0);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("got hello"), std::string::npos) << text;
    EXPECT_NE(text.find("err"), std::string::npos) << text;
    ::unlink(log.c_str());
}

}  // namespace
