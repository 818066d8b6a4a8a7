#include "session_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log.h"

namespace webconfigd {

namespace {
constexpr size_t kRewriteAtLeast = 1024;

std::string open_line(int sid, const std::string& user) {
    return nlohmann::json{{"open", sid}, {"user", user}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}
}  // namespace

session_journal::session_journal(std::string path) : path_(std::move(path)) {}

session_journal::~session_journal() {
    cp::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
}

std::vector<session_journal::entry> session_journal::parse(const std::string& text) {
    std::map<int, std::string> live;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;  // a torn line
        const auto open = j.find("open");
        const auto end = j.find("end");
        const auto user = j.find("user");
        if (open != j.end() && open->is_number_integer() && user != j.end() && user->is_string())
            live[open->get<int>()] = user->get<std::string>();
        else if (end != j.end() && end->is_number_integer())
            live.erase(end->get<int>());
    }
    std::vector<entry> out;
    out.reserve(live.size());
    for (auto& [sid, user] : live) out.push_back({sid, std::move(user)});
    return out;
}

bool session_journal::open(std::vector<entry>& left, std::string& error) {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    left = parse(text.str());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    cp::lock_guard lock(mutex_);
    // Until keep(), what was left stays listed: a daemon killed while it
    // ends them leaves them for the next one.
    for (const auto& e : left) live_[e.sid] = e.user;
    return rewrite_locked(error);
}

void session_journal::keep(const std::vector<entry>& kept) {
    cp::lock_guard lock(mutex_);
    live_.clear();
    for (const auto& e : kept) live_[e.sid] = e.user;
    std::string error;
    if (!rewrite_locked(error)) HOST_LOG_ERROR("%s", error.c_str());
}

bool session_journal::rewrite_locked(std::string& error) {
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "session file " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    for (const auto& [sid, user] : live_) text += open_line(sid, user);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
        error = "session file " + path_ + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    lines_ = live_.size();
    if (fd_ < 0) {
        error = "session file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void session_journal::append_locked(const std::string& line) {
    if (fd_ < 0) return;
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        HOST_LOG_ERROR("session file %s: %s", path_.c_str(), std::strerror(errno));
    ++lines_;
    if (lines_ >= kRewriteAtLeast && lines_ > 4 * live_.size()) {
        std::string error;
        if (!rewrite_locked(error)) HOST_LOG_ERROR("%s", error.c_str());
    }
}

void session_journal::opened(int sid, const std::string& user) {
    cp::lock_guard lock(mutex_);
    live_[sid] = user;
    append_locked(open_line(sid, user));
}

void session_journal::ended(int sid) {
    cp::lock_guard lock(mutex_);
    if (live_.erase(sid) == 0) return;
    append_locked(nlohmann::json{{"end", sid}}.dump() + "\n");
}

}  // namespace webconfigd
