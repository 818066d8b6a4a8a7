#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alarm-records.h"
#include "hv/hlog.h"
#include "mgrapi_sim/simulator.h"
#include "unix_socket.h"
#include "vorn.h"

namespace mgrsim {

namespace {

constexpr uint32_t kAlarmEnvmonShutdownTimer = 90;
constexpr int kNoticeGreetingWaitMs = 300;
constexpr int kNoticeCloseWaitMs = 500;
constexpr int kNoticeSendTimeoutMs = 1000;

// Writes the lowest byte first whatever the host's byte order, and needs no alignment: 90 becomes
// 5A 00 00 00.
void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Also true when the peer has hung up, because poll reports that too; the recv that follows tells
// data from end of stream. An interrupted poll starts again with the full ms.
bool wait_readable(int fd, int ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

}  // namespace

publisher::publisher(std::string ws_socket, uint32_t peer_id, bool use_bus)
    : ws_socket_(std::move(ws_socket)), peer_id_(peer_id), use_bus_(use_bus) {
    worker_ = std::thread([this] { worker_main(); });
}

publisher::~publisher() {
    {
        cp::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void publisher::enqueue(item it) {
    {
        cp::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(it));
    }
    cv_.notify_all();
}

void publisher::cfgmgr(int command) {
    enqueue(item{item::kBus, command, {}});
}

// reload_at is an absolute time although the field is called time_before_reload: service::reload
// passes the current time plus the delay.
void publisher::reload_alarm(int32_t reload_at) {
    // An alarm_s with an empty message_text (its NUL is the last byte).
    std::string payload(sizeof(alarm_s) + 1, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    put_le32(bytes + offsetof(alarm_s, alarm_code), kAlarmEnvmonShutdownTimer);
    put_le32(bytes + offsetof(alarm_s, time_before_reload), static_cast<uint32_t>(reload_at));
    enqueue(item{item::kBus, kCmdAlarm, std::move(payload)});
}

void publisher::notice(const nlohmann::json& message) {
    enqueue(item{item::kNotice, 0,
                 message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

bool publisher::flush(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    cp::unique_lock lock(mutex_);
    while (!queue_.empty() || busy_) {
        if (cv_.wait_until(lock.native(), until) == std::cv_status::timeout)
            return queue_.empty() && !busy_;
    }
    return true;
}

void publisher::worker_main() {
    cp::unique_lock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty()) cv_.wait(lock.native());
        if (queue_.empty()) break;  // stopping, and nothing left to send
        item it = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        if (it.what == item::kBus)
            send_bus(it);
        else
            send_notice(it);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
    lock.unlock();
    if (bus_) vorn_deinit(static_cast<vorn_handle_t>(bus_));
    bus_ = nullptr;
}

void publisher::send_bus(const item& it) {
    if (!use_bus_) return;
    // The bus is joined on first use, by the worker thread, which alone touches bus_. If joining
    // fails, bus_ stays null, this item is lost and the next one tries again.
    if (!bus_) {
        vorn_opts_t o;
        vorn_opts_init(&o, 1);
        o.own_peer_id = peer_id_;
        o.log = vorn_log_null;
        const vorn_result_t r = vorn_init(1, 1, &o);
        if (!r.ok) {
            logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                         "mgrapi-sim: cannot join the IPC bus as peer %u: %s; command %d is "
                         "not sent\n",
                         peer_id_, std::strerror(static_cast<int>(r.value)), it.command);
            return;
        }
        bus_ = reinterpret_cast<void*>(static_cast<uintptr_t>(r.value));
    }
    const vorn_result_t r =
        vorn_msg_send(static_cast<vorn_handle_t>(bus_), kWebPeerId, it.command,
                      it.payload.empty() ? nullptr : it.payload.data(), it.payload.size());
    if (!r.ok)
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "mgrapi-sim: IPC send of command %d to peer %u failed: %s\n", it.command,
                     kWebPeerId, std::strerror(static_cast<int>(r.value)));
}

void publisher::send_notice(const item& it) {
    sockaddr_un addr;
    if (!cp::fill_unix_address(ws_socket_, addr)) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "mgrapi-sim: event socket path %s is too long\n", ws_socket_.c_str());
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{kNoticeSendTimeoutMs / 1000, (kNoticeSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "mgrapi-sim: cannot connect to the event socket %s: %s; message dropped\n",
                     ws_socket_.c_str(), std::strerror(errno));
        ::close(fd);
        return;
    }
    char buf[256];
    // The server greets first; take the greeting so nothing is left unread.
    if (wait_readable(fd, kNoticeGreetingWaitMs)) (void)::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    std::string frame = it.payload;
    frame.push_back('\0');
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(frame.size()))
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "mgrapi-sim: write to the event socket %s failed: %s\n", ws_socket_.c_str(),
                     n < 0 ? std::strerror(errno) : "short write");
    ::shutdown(fd, SHUT_WR);
    // Let the server see the message and close its side before we go.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoticeCloseWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - std::chrono::steady_clock::now())
                                              .count());
        if (!wait_readable(fd, left > 0 ? left : 0)) break;
        const ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN))) break;
    }
    ::close(fd);
}

}  // namespace mgrsim
