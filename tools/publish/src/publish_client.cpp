// Publishing to the plug-in's local event sockets.
#include "publish_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "alarm-records.h"
#include "device_paths.h"
#include "unix_socket.h"

namespace publish {
namespace {

// The array also holds the literal's closing NUL, so its size is 5. The read loop therefore counts
// to sizeof kGreeting - 1, which is 4.
constexpr char kGreeting[] = "1234";

outcome failure(std::string what) {
    return outcome{false, std::move(what)};
}

std::string errno_text() {
    return std::strerror(errno);
}

// Connects to `device_path`, waits for the greeting, writes `bytes`.
outcome deliver(const char* device_path, const std::string& bytes, const options& opts) {
    const std::string path = devpaths::resolve(device_path);
    sockaddr_un addr;
    std::string why;
    if (!cp::fill_unix_address(path, addr, &why))
        return failure(why + "; use a shorter CONFIG_PLUGIN_ROOT");

    const cp::unique_fd guard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = guard.get();
    if (fd < 0) return failure("socket: " + errno_text());

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return failure(path + ": cannot connect: " + errno_text() +
                       " (is the plug-in running with this CONFIG_PLUGIN_ROOT?)");

    std::string greeting;
    const auto deadline = std::chrono::steady_clock::now() + opts.greeting_timeout;
    while (greeting.size() < sizeof kGreeting - 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0)
            return failure(path + ": connected, but no greeting within " +
                           std::to_string(opts.greeting_timeout.count()) +
                           " ms: nobody serves this socket");
        char buf[8];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return failure(path +
                           ": closed before its greeting: the server holds as many publishers "
                           "as it may (webconfigd --max-publisher-connections, "
                           "CONFIG_PLUGIN_MAX_PUBLISHERS; its log says so) or is stopping");
        greeting.append(buf, static_cast<size_t>(n));
    }
    if (greeting != kGreeting) return failure(path + ": unexpected greeting '" + greeting + "'");

    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(path + ": write failed: " + errno_text());
        done += static_cast<size_t>(n);
    }
    return outcome{true, {}};
}

}  // namespace

outcome publish_alarm(const std::string& text, const options& opts) {
    if (text.find('\0') != std::string::npos)
        return failure("alarm text holds a NUL byte: the server would cut it there");
    // The NUL is built by count, because appending the literal "\0" as a C string would add
    // nothing.
    return deliver(devpaths::kAlarmSocket, text + std::string(1, '\0'), opts);
}

outcome publish_maep(const std::vector<uint8_t>& record, const options& opts) {
    return deliver(devpaths::kMaepSocket, std::string(record.begin(), record.end()), opts);
}

outcome publish_mgr_api(const std::string& text, const options& opts) {
    return deliver(devpaths::kMgrApiWsSocket, text + std::string(1, '\0'), opts);
}

std::vector<uint8_t> maep_command_record(uint16_t command) {
    return records::build_message(command, {});
}

std::vector<uint8_t> maep_alarm_record(uint32_t alarm_code, int32_t time_before_reload,
                                       const std::string& ap_id, const std::string& message_text) {
    // The alarm is built first and becomes the payload of the outer message.
    return records::build_message(
        static_cast<uint16_t>(kCmdAlarm),
        records::build_alarm(alarm_code, time_before_reload, ap_id, message_text));
}

std::string mgr_api_text(int sid, nlohmann::json body) {
    if (!body.is_object())
        throw std::invalid_argument("mgr-api message body must be a JSON object");
    // A "sid" already in the body is replaced: sid -1 with {"a":1,"sid":7} gives {"a":1,"sid":-1}.
    body["sid"] = sid;
    return body.dump();
}

}  // namespace publish
