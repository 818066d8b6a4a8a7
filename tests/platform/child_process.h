#pragma once
// Runs the platform probe (or any program) as a child process with pipes on
// its standard streams and extra environment variables. Every wait is
// bounded; a child still running at destruction is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platformtest {

class ChildProcess {
  public:
    // `env` entries override variables of this process's environment; an
    // entry whose value is kUnset removes the variable instead.
    static constexpr const char* kUnset = "\x01unset";

    ChildProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            if (env.count(key) == 0) env_strings.push_back(entry);
        }
        for (const auto& [k, v] : env)
            if (v != kUnset) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings(args);
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~ChildProcess() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Reads standard output until it holds a full line; the line without
    // its newline, or "" when none came within `timeout`.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = out_buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(stdout_, out_buf_, static_cast<int>(left.count())))
                return {};
        }
    }

    // Waits for the child to end (closing its stdin first) and collects the
    // rest of its output. The exit code, or -1 when it did not exit in time
    // or was killed by a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        close_stdin();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Drain both pipes until they close, so the child never blocks on a
        // full pipe.
        bool out_open = stdout_ >= 0, err_open = stderr_ >= 0;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
            if (!out_open) fds[0].fd = -1;
            if (!err_open) fds[1].fd = -1;
            if (::poll(fds, 2, 50) < 0) break;
            if (out_open && (fds[0].revents & (POLLIN | POLLHUP)))
                out_open = read_chunk(stdout_, out_buf_);
            if (err_open && (fds[1].revents & (POLLIN | POLLHUP)))
                err_open = read_chunk(stderr_, err_buf_);
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

    const std::string& out() const { return out_buf_; }
    const std::string& err() const { return err_buf_; }

  private:
    // One read; false at end of file or on error.
    static bool read_chunk(int fd, std::string& buf) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
    static bool read_some(int fd, std::string& buf, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        return read_chunk(fd, buf);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_buf_, err_buf_;
};

// Runs `args` to the end; exit code (or -1) and both outputs.
struct RunResult {
    int code;
    std::string out;
    std::string err;
};
inline RunResult run(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
    ChildProcess child(args, env);
    if (!child.started()) return {-1, {}, {}};
    const int code = child.wait();
    return {code, child.out(), child.err()};
}

}  // namespace platformtest
