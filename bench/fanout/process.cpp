// fanout_bench: child processes, /proc figures, UNIX sockets.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "fanout.h"
#include "unix_socket.h"

namespace fanout {

proc_figures read_proc(pid_t pid) {
    proc_figures f;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            std::istringstream in(line.substr(close + 2));
            std::vector<std::string> fields;
            std::string w;
            while (in >> w) fields.push_back(w);
            // Fields from "state" (3rd) on: utime is the 14th, stime the 15th.
            if (fields.size() > 12) {
                const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
                f.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            }
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) f.rss_peak_mb = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmRSS:", 0) == 0) f.rss_mb = std::stod(line.substr(6)) / 1024.0;
    }
    return f;
}

double idle_kb_per_client(const proc_figures& before, const proc_figures& after, int clients) {
    if (before.rss_mb < 0 || after.rss_mb < 0 || clients < kIdleMinClients) return -1;
    return (after.rss_mb - before.rss_mb) * 1024.0 / clients;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "?";
    return one + " " + five + " " + fifteen;
}

std::string raise_descriptor_limit(uint64_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) {
        uint64_t ceiling = needed, nr_open = 0;
        std::ifstream nr("/proc/sys/fs/nr_open");
        if (nr >> nr_open && nr_open < needed) ceiling = nr_open;
        rlimit raised{static_cast<rlim_t>(ceiling), static_cast<rlim_t>(ceiling)};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= needed) return {};
    return "the descriptor limit is " + std::to_string(lim.rlim_cur) + ", below the " +
           std::to_string(needed) +
           " that the largest N needs (one per subscriber, here and in the server), and this "
           "process may not raise its hard limit: runs past it will fail. Start it with a hard "
           "limit of at least " +
           std::to_string(needed) +
           " (ulimit -Hn with CAP_SYS_RESOURCE; a service's LimitNOFILE=, a container's "
           "--ulimit nofile=)";
}

pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& log,
            const std::string& stdin_text) {
    return cp::spawn(bin, args, log, stdin_text);
}

int wait_process(pid_t pid, int timeout_ms) {
    return cp::wait_process(pid, std::chrono::milliseconds(timeout_ms));
}

int stop_process(pid_t pid, int timeout_ms) {
    return cp::stop_process(pid, std::chrono::milliseconds(timeout_ms));
}

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string last_lines(const std::string& path, int lines) {
    std::ifstream in(path);
    std::deque<std::string> keep;
    std::string line;
    while (std::getline(in, line)) {
        keep.push_back(line);
        if (static_cast<int>(keep.size()) > lines) keep.pop_front();
    }
    std::string out;
    for (auto& l : keep) out += "    " + l + "\n";
    return out;
}

int connect_unix(const std::string& path, std::string& error) {
    return cp::connect_unix(path, &error).release();
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, 1000);
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace fanout
