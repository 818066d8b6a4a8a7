#pragma once
// Who may connect to the UNIX sockets a program binds: an explicit mode
// (default 0660, owner and group) and optionally a group, whatever the
// umask the program was started with.
//
// A program sets its umask with umask_for(mode) before it binds anything,
// so no socket is ever reachable by more than `mode` allows (sockets it
// binds itself, and those of the libraries it loads), and then gives each
// socket it knows by path exactly `mode` and the group with apply().
//
// Thread rules: any thread (no state; umask is the caller's affair).

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace socket_mode {

inline constexpr mode_t kDefaultMode = 0660;

// "660" or "0660": octal, at most 0777. False when it is not.
inline bool parse(const std::string& text, mode_t& mode) {
    if (text.empty() || text.size() > 4) return false;
    mode_t m = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return false;
        m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(c - '0'));
    }
    if (m > 0777) return false;
    mode = m;
    return true;
}

// The umask under which nothing is created with more read or write access
// than `mode` gives. Search (x) bits are left alone so that folders made
// later stay usable; a socket's x bits grant nothing.
inline mode_t umask_for(mode_t mode) {
    return static_cast<mode_t>(~mode & 0666);
}

// A group by name or number; false with `error` set when there is none.
inline bool resolve_group(const std::string& name, gid_t& gid, std::string& error) {
    if (name.empty()) {
        error = "empty group name";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(name.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && name[0] != '-') {
        gid = static_cast<gid_t>(n);
        return true;
    }
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        error = "no group '" + name + "'" + (rc ? std::string(": ") + std::strerror(rc) : "");
        return false;
    }
    gid = found->gr_gid;
    return true;
}

// Gives the socket at `path` the group `gid` (unless it is -1) and exactly
// `mode`. False with `error` saying what failed on which path.
inline bool apply(const std::string& path, mode_t mode, gid_t gid, std::string& error) {
    if (gid != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        error = "cannot give " + path + " the group " + std::to_string(gid) + ": " +
                std::strerror(errno);
        return false;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        error = "cannot set the mode of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace socket_mode
