#pragma once
// Starting, waiting for and stopping the programs that tests and
// benchmarks drive (the daemon, the simulator, the tools). Every wait is
// bounded.
//
// Thread rules: any thread; a child is waited for by one thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace cp {

namespace detail {

// In a child between fork and exec: closes every descriptor but standard
// input, output and error. Without it a program started here would hold
// whatever its starter had open and not marked close-on-exec (a test's
// listening socket, the lock a benchmark runs under) for as long as it
// runs. Only async-signal-safe calls.
inline void close_inherited() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    // No close_range (an older kernel, or an emulator without it).
    rlimit lim{};
    long last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur < static_cast<rlim_t>(last))
        last = static_cast<long>(lim.rlim_cur);
    for (long fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Starts `bin` with `args`: standard output and error appended to `log`
// when one is named; with `input`, standard input the read end of a new
// pipe whose write end goes to *input (else this process's).
inline pid_t start(const std::string& bin, const std::vector<std::string>& args,
                   const std::string& log, int* input) {
    std::vector<std::string> copy;
    copy.push_back(bin);
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    if (input) {
        *input = -1;
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    }
    const int out =
        log.empty() ? -1 : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (in[0] >= 0) ::dup2(in[0], 0);
        close_inherited();
        ::execv(bin.c_str(), argv.data());
        _exit(127);
    }
    if (out >= 0) ::close(out);
    if (input) {
        ::close(in[0]);
        if (pid > 0)
            *input = in[1];
        else
            ::close(in[1]);
    }
    return pid;
}

}  // namespace detail

// Starts `bin` with `args`, its standard input a pipe whose write end
// (close-on-exec) is put in `input` for the caller to write and close.
// Standard output and error as for spawn(). Returns the pid, or -1.
inline pid_t spawn_with_input(const std::string& bin, const std::vector<std::string>& args,
                              const std::string& log, int& input) {
    return detail::start(bin, args, log, &input);
}

// Starts `bin` with `args`. Its standard output and error are appended to
// the file `log` when one is named (else they are this process's); when
// `stdin_text` is not empty it is written to the child's standard input,
// which is then closed. Returns the pid, or -1.
inline pid_t spawn(const std::string& bin, const std::vector<std::string>& args,
                   const std::string& log = {}, const std::string& stdin_text = {}) {
    if (stdin_text.empty()) return detail::start(bin, args, log, nullptr);
    int input = -1;
    const pid_t pid = detail::start(bin, args, log, &input);
    if (pid > 0) {
        const char* p = stdin_text.data();
        size_t n = stdin_text.size();
        while (n > 0) {
            const ssize_t w = ::write(input, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= static_cast<size_t>(w);
        }
        ::close(input);
    }
    return pid;
}

// The exit status (128 + signal for a killed child), or -1 while the child
// still runs after `timeout`.
inline int wait_process(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills and reaps a child that outlived its wait.
inline void kill_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// SIGTERM, then SIGKILL once `timeout` has passed; the exit status, or -1
// when the child had to be killed.
inline int stop_process(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    const int rc = wait_process(pid, timeout);
    if (rc < 0) kill_process(pid);
    return rc;
}

}  // namespace cp
