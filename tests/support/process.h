#pragma once
// Starting and waiting for the programs that tests drive (the daemon, the
// simulator, the tools).
//
// Thread rules: any thread.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// Starts `bin` with `args`; its standard output and error go to the file
// `log` (appended) when one is named. Returns the pid.
inline pid_t spawn(const std::string& bin, const std::vector<std::string>& args,
                   const std::string& log = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string b = bin;
        argv.push_back(b.data());
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!log.empty()) {
            if (FILE* f = std::fopen(log.c_str(), "a")) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
        }
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status, 128+signal, or -1 after `timeout` (the process is then killed).
inline int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace testsupport
