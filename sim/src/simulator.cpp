#include "mgrapi_sim/simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <string_view>

#include "device_paths.h"
#include "hv/hlog.h"
#include "json_depth.h"
#include "socket_mode.h"
#include "unix_socket.h"

namespace mgrsim {

using nlohmann::json;

namespace {

std::string errno_text(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// send may accept only part of the data, so go on from done until all is out. False means the
// connection is unusable, which includes the send timeout set in serve running out.
bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string frame_of(const json& answer) {
    // Invalid UTF-8 is replaced because dump would otherwise throw, and serve calls this outside
    // its try block. Control characters are escaped, so the NUL added below is the only one in the
    // frame.
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    return text;
}

// The flag lets the acceptor see that a thread has finished before it joins it, so that join does
// not hold up new connections. It is shared because both the thread and this record use it.
struct conn_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

std::string simulator::default_users_file() {
    return devpaths::resolve("/var/lib/mgrapi-sim/users");
}

simulator::simulator(options opts) : opts_(std::move(opts)) {
    if (opts_.socket_path.empty()) opts_.socket_path = devpaths::resolve(devpaths::kMgrApiSocket);
    if (opts_.ws_socket_path.empty())
        opts_.ws_socket_path = devpaths::resolve(devpaths::kMgrApiWsSocket);
    if (opts_.users_file.empty()) opts_.users_file = default_users_file();
    publisher_ =
        std::make_unique<publisher>(opts_.ws_socket_path, opts_.bus_peer_id, opts_.use_bus);
    service_ = std::make_unique<service>(opts_.users_file, *publisher_, opts_.limits);
}

simulator::~simulator() {
    stop();
}

bool simulator::start(std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        for (int& fd : wake_pipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        return false;
    };
    if (started_) return fail("already started");
    if (stopped_) return fail("a stopped simulator cannot start again; create a new one");
    const std::string& path = opts_.socket_path;
    sockaddr_un addr;
    if (!cp::fill_unix_address(path, addr))
        return fail("socket path " + path + " is longer than " + std::to_string(cp::kUnixPathMax) +
                    " bytes");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    switch (cp::clear_stale_unix_socket(path)) {
        case cp::stale_socket::not_a_socket:
            return fail(path + " exists and is not a socket; remove it or choose another root");
        case cp::stale_socket::in_use:
            return fail("another service is already listening on " + path);
        case cp::stale_socket::remove_failed:
            return fail(errno_text("cannot remove stale " + path, errno));
        case cp::stale_socket::none:
        case cp::stale_socket::removed:
            break;
    }

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(errno_text("socket", errno));
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail(errno_text("cannot bind " + path, errno));
    std::string why;
    if (!socket_mode::apply(path, opts_.socket_mode, opts_.socket_group, why)) return fail(why);
    if (::listen(listen_fd_, 128) != 0) return fail(errno_text("cannot listen on " + path, errno));
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_text("pipe", errno));

    {
        cp::lock_guard lock(conn_mutex_);
        stopping_ = false;
    }
    started_ = true;
    acceptor_ = std::thread([this] { accept_main(); });
    return true;
}

void simulator::stop() {
    if (!started_) return;
    started_ = false;
    stopped_ = true;
    {
        cp::lock_guard lock(conn_mutex_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    service_->shutdown();  // wakes requests that sleep
    const char byte = 1;
    (void)!::write(wake_pipe_[1], &byte, 1);
    if (acceptor_.joinable()) acceptor_.join();  // joins the connection threads too
    ::close(listen_fd_);
    listen_fd_ = -1;
    for (int& fd : wake_pipe_) {
        ::close(fd);
        fd = -1;
    }
    ::unlink(opts_.socket_path.c_str());
}

void simulator::accept_main() {
    std::list<conn_thread> threads;
    auto reap = [&threads](bool all) {
        for (auto it = threads.begin(); it != threads.end();) {
            if (all || it->done->load()) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int rc = ::poll(p, 2, 1000);
        reap(false);
        if (rc < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            cp::lock_guard lock(conn_mutex_);
            if (stopping_ || conns_.size() >= kMaxConnections) {
                if (!stopping_)
                    logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                                 "mgrapi-sim: %zu connections already open on %s; one refused\n",
                                 conns_.size(), opts_.socket_path.c_str());
                ::close(fd);
                continue;
            }
            conns_.insert(fd);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads.push_back(conn_thread{std::thread([this, fd, done] {
                                          serve(fd);
                                          done->store(true);
                                      }),
                                      done});
    }
    {
        cp::lock_guard lock(conn_mutex_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    reap(true);
}

void simulator::serve(int fd) {
    timeval tv{5, 0};  // a client that does not read its answer
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string buffer;
    char chunk[64 * 1024];
    bool open = true;
    while (open) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kIdleTimeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;  // idle too long, or poll failed
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t scan_from = buffer.size();
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            const size_t nul = buffer.find('\0', scan_from);
            if (nul == std::string::npos) break;
            json answer;
            if (nul - start > kMaxRequestBytes) {
                answer =
                    error_answer(kErrInvalidRequest,
                                 "request exceeds " + std::to_string(kMaxRequestBytes) + " bytes");
            } else {
                const std::string_view text(buffer.data() + start, nul - start);
                if (!json_depth_within(text)) {
                    answer = error_answer(kErrParse, "the request is nested deeper than " +
                                                         std::to_string(kMaxJsonDepth) + " levels");
                } else {
                    try {
                        const json request = json::parse(text, nullptr, true, false);
                        answer = service_->handle(request);
                    } catch (const std::exception& e) {
                        answer = error_answer(
                            kErrParse, std::string("the request is not valid JSON: ") + e.what());
                    }
                }
            }
            if (!send_all(fd, frame_of(answer))) {
                open = false;
                break;
            }
            start = nul + 1;
            scan_from = start;
        }
        buffer.erase(0, start);
        if (open && buffer.size() > kMaxRequestBytes) {
            (void)send_all(
                fd, frame_of(error_answer(kErrInvalidRequest,
                                          "request exceeds " + std::to_string(kMaxRequestBytes) +
                                              " bytes without its terminating NUL; closing")));
            break;
        }
    }
    {
        cp::lock_guard lock(conn_mutex_);
        conns_.erase(fd);
    }
    ::close(fd);
}

}  // namespace mgrsim
