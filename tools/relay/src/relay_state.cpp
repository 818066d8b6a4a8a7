#include "relay_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace relay {

bool parse_state_text(const std::string& text, uint64_t& session) {
    constexpr char kKey[] = "session=";
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.compare(0, sizeof kKey - 1, kKey) != 0) return false;
    const std::string digits = line.substr(sizeof kKey - 1);
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    session = std::strtoull(digits.c_str(), nullptr, 10);
    return session >= 1;
}

state_lock::~state_lock() {
    if (fd_ >= 0) ::close(fd_);
}

bool state_lock::take(const std::string& path, std::string& error) {
    const std::string lock_path = path + ".lock";
    const std::filesystem::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the lock file " + lock_path +
                " of the state file: " + std::strerror(errno) + " (--state-file names another)";
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        std::string holder;
        if (err == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            const std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
            const bool digits = !pid.empty() && pid.size() <= 12 &&
                                pid.find_first_not_of("0123456789\n") == std::string::npos;
            holder = digits ? " (pid " + pid.substr(0, pid.find('\n')) + ")" : "";
        }
        ::close(fd);
        error = err == EWOULDBLOCK ? "the state file " + path + " is in use by another relay" +
                                         holder + ", which holds " + lock_path +
                                         "; give each relay its own --state-file (or --device-id)"
                                   : "cannot lock " + lock_path + ": " + std::strerror(err);
        return false;
    }
    // The holder's pid, for the relay turned away. Only a lock holder
    // writes here; a short write leaves the pid out of that message.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

bool next_session(const std::string& path, uint64_t& session, std::string& error) {
    uint64_t last = 0;
    {
        std::ifstream in(path);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            if (!parse_state_text(text.str(), last)) {
                error = "the state file " + path +
                        " is not one 'session=N' line; fix it, or remove it to start the "
                        "sessions at 1 again";
                return false;
            }
        } else if (errno != ENOENT) {
            error = "cannot read the state file " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    session = last + 1;
    const std::filesystem::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    const std::string tmp = path + ".new";
    const std::string line = "session=" + std::to_string(session) + "\n";
    int err = 0;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
    } else {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            err = errno ? errno : EIO;
        else if (::fsync(fd) != 0)
            err = errno;
        ::close(fd);
        if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    }
    if (err != 0) {
        error = "cannot write the state file " + path + ": " + std::strerror(err) +
                " (--state-file names another)";
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable once the folder is synced.
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace relay
