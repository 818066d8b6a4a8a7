#include "mgr_api2.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "device_paths.h"
#include "hv/hlog.h"
#include "json_depth.h"
#include "unix_socket.h"

namespace mgrapi2 {
namespace {

using clock = std::chrono::steady_clock;

// The static local runs the lambda once, on first use and thread-safely, so later changes to the
// environment have no effect and a bad value is logged once, not per call.
int env_timeout_ms() {
    static const int value = [] {
        const char* env = std::getenv("MGRAPI2_TIMEOUT_MS");
        if (!env || !*env) return kDefaultTimeoutMs;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(env, &end, 10);
        // The whole string must be a number from 1 to 86400000 (24 hours). "1500" gives 1500,
        // while "1500ms" stops at the "m" and falls back to 5000. The upper bound also keeps the
        // cast to int lossless.
        if (errno != 0 || *end != '\0' || v <= 0 || v > 24L * 3600 * 1000) {
            logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                         "mgr-api: MGRAPI2_TIMEOUT_MS=\"%s\" is not a positive number of "
                         "milliseconds; using %d\n",
                         env, kDefaultTimeoutMs);
            return kDefaultTimeoutMs;
        }
        return static_cast<int>(v);
    }();
    return value;
}

// In milliseconds; 0 means no override, so timeout_ms falls through to the environment default.
std::atomic<int> g_timeout_override{0};

// One failed call: what failed, for which method and on which path.
void log_failure(const std::string& method, const std::string& path, const std::string& what) {
    logger_print(hv_default_logger(), LOG_LEVEL_ERROR, "mgr-api: request '%s' on %s: %s\n",
                 method.c_str(), path.c_str(), what.c_str());
}

std::string errno_text(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

// Rounds down to whole milliseconds and never goes negative, since poll takes a negative timeout
// as "wait forever". The cap keeps the value within int.
int remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return 0;
    return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int wait_for(int fd, short events, clock::time_point deadline, int* err) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Ready also covers a hang-up or socket error; the caller's next send or recv then reports
        // the actual cause.
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        // The remaining time is computed again on each round, so repeated signals cannot stretch
        // the wait past the deadline.
        if (errno == EINTR) continue;
        *err = errno;
        return -1;
    }
}

// The whole exchange of one call. Returns an empty string on success (the
// answer's text in `text`), else what failed.
std::string exchange(const std::string& path, const std::string& request_text,
                     clock::time_point deadline, int timeout, std::string& text) {
    sockaddr_un addr;
    if (!cp::fill_unix_address(path, addr))
        return "socket path is longer than " + std::to_string(cp::kUnixPathMax) + " bytes";

    cp::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errno_text("socket", errno);

    const std::string timed_out = "no answer within " + std::to_string(timeout) + " ms";

    // A non-blocking connect on a UNIX socket either succeeds at once, fails
    // at once, or reports EAGAIN while the listener's backlog is full.
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            if (clock::now() >= deadline) return "connect: backlog full; " + timed_out;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (err == ENOENT) return "connect: no such socket (is the management service running?)";
        if (err == ECONNREFUSED)
            return "connect: connection refused (is the management service running?)";
        return errno_text("connect", err);
    }

    // Send the request and its NUL.
    std::string out = request_text;
    out.push_back('\0');
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            int perr = 0;
            const int w = wait_for(fd.get(), POLLOUT, deadline, &perr);
            if (w == 0)
                return "send: the service did not take the request within " +
                       std::to_string(timeout) + " ms";
            if (w < 0) return errno_text("poll", perr);
            continue;
        }
        return errno_text("send", err);
    }

    // Read up to the answer's NUL.
    std::string in;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        if (n > 0) {
            const size_t old = in.size();
            in.append(buf, static_cast<size_t>(n));
            const size_t nul = in.find('\0', old);
            if (nul != std::string::npos) {
                in.resize(nul);
                break;
            }
            if (in.size() > kMaxAnswerBytes)
                return "answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";
            continue;
        }
        if (n == 0) {
            if (in.empty()) return "the service closed the connection without answering";
            return "the service closed the connection in the middle of the answer (" +
                   std::to_string(in.size()) + " bytes received)";
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            int perr = 0;
            const int w = wait_for(fd.get(), POLLIN, deadline, &perr);
            if (w == 0) return std::string(timed_out);
            if (w < 0) return errno_text("poll", perr);
            continue;
        }
        return errno_text("recv", err);
    }
    if (in.size() > kMaxAnswerBytes)
        return "answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";
    text = std::move(in);
    return {};
}

}  // namespace

void set_timeout_ms(int ms) {
    g_timeout_override.store(ms > 0 ? ms : 0);
}

int timeout_ms() {
    const int o = g_timeout_override.load();
    return o > 0 ? o : env_timeout_ms();
}

}  // namespace mgrapi2

extern "C" bool mgrapi2_rpc_query(nlohmann::json& request, nlohmann::json& answer) {
    using namespace mgrapi2;
    std::string method = "?";
    std::string path = "?";
    try {
        const int timeout = timeout_ms();
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
        if (request.is_object()) {
            const auto it = request.find("method");
            if (it != request.end() && it->is_string()) method = it->get<std::string>();
        }
        path = devpaths::resolve(devpaths::kMgrApiSocket);

        std::string request_text;
        try {
            request_text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const std::exception& e) {
            log_failure(method, path, std::string("request cannot be serialised: ") + e.what());
            return false;
        }

        std::string text;
        const std::string failure = exchange(path, request_text, deadline, timeout, text);
        if (!failure.empty()) {
            log_failure(method, path, failure);
            return false;
        }

        if (!json_depth_within(text)) {
            log_failure(
                method, path,
                "answer is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            return false;
        }
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(text, nullptr, true, false);
        } catch (const std::exception& e) {
            log_failure(method, path, std::string("answer is not valid JSON: ") + e.what());
            return false;
        }
        if (!parsed.is_object()) {
            log_failure(method, path,
                        std::string("answer is a JSON ") + parsed.type_name() + ", not an object");
            return false;
        }
        // The service answered: its answer, an error document or not, is
        // the caller's to read. False is kept for calls that got no answer.
        answer = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        log_failure(method, path, std::string("unexpected failure: ") + e.what());
    } catch (...) {
        log_failure(method, path, "unexpected failure");
    }
    return false;
}
