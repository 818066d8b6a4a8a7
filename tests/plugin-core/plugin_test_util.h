#pragma once
// Helpers of the plug-in core tests: the client delimiter setting as start-up fills
// it, and a fake management service that answers from a script. Channels
// that record their writes are in recording_channel.h.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client_stream.h"
#include "config-plugin.h"
#include "hv/Channel.h"
#include "test_support.h"
#include "thread_annotations.h"
#include "unix_socket.h"

namespace coretest {

inline const std::string& delimiter() {
    static const std::string d(client_stream::kDelimiter, client_stream::kDelimiterSize);
    return d;
}

inline std::string with_delimiter(const std::string& text) {
    return text + delimiter();
}

// Subscribes `channel` with session id `sid`.
inline nlohmann::json subscribe(config_plugin& plugin, const std::shared_ptr<hv::SocketChannel>& ch,
                                int sid, int sub_id = 1) {
    nlohmann::json req = {
        {"method", "subscribe"}, {"sub_id", sub_id}, {"args", {{"user", {{"sid", sid}}}}}};
    return plugin.execute(nullptr, ch, req);
}

// A management service on the device's mgr-api socket that answers every
// request with the next scripted answer (the last one repeats), after an
// optional delay. It speaks the service's delimiting: compact JSON and one NUL
// byte each way, one request per connection.
class fake_mgr_service {
  public:
    explicit fake_mgr_service(const std::string& path) : path_(path) {
        ::unlink(path_.c_str());
        std::string error;
        fd_ = cp::listen_unix(path_, 64, &error).release();
        if (fd_ < 0) throw std::runtime_error("fake service: " + error);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_mgr_service() {
        {
            cp::lock_guard lock(mutex_);
            stopping_ = true;
            released_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : handlers_) t.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    void answer_with(std::vector<nlohmann::json> answers) {
        cp::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // While held, requests are received but not answered.
    void hold() {
        cp::lock_guard lock(mutex_);
        released_ = false;
    }
    void release() {
        {
            cp::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::vector<nlohmann::json> requests() const {
        cp::lock_guard lock(mutex_);
        return requests_;
    }
    size_t request_count() const { return requests().size(); }
    // Requests received but not yet answered.
    int waiting() const { return waiting_.load(); }

  private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                cp::lock_guard lock(mutex_);
                if (stopping_) return;
                continue;
            }
            cp::lock_guard lock(mutex_);
            handlers_.emplace_back([this, c] { handle(c); });
        }
    }
    void handle(int c) {
        std::string in;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (in.find('\0') != std::string::npos) break;
        }
        const size_t nul = in.find('\0');
        if (nul == std::string::npos) {
            ::close(c);
            return;
        }
        in.resize(nul);
        nlohmann::json answer;
        {
            cp::unique_lock lock(mutex_);
            requests_.push_back(nlohmann::json::parse(in));
            ++waiting_;
            while (!released_) cv_.wait(lock.native());
            --waiting_;
            if (!answers_.empty()) {
                answer = answers_.front();
                if (answers_.size() > 1) answers_.pop_front();
            } else {
                answer = {{"data", nlohmann::json::object()}};
            }
        }
        std::string out = answer.dump();
        out.push_back('\0');
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    mutable cp::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> handlers_ GUARDED_BY(mutex_);
    std::deque<nlohmann::json> answers_ GUARDED_BY(mutex_);
    std::vector<nlohmann::json> requests_ GUARDED_BY(mutex_);
    std::atomic<int> waiting_{0};
    bool released_ GUARDED_BY(mutex_) = true;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

// Registers `ch` and starts a change-poller cycle that the management call
// holds: `service` answers {"data":{"is_changed":true}} once released. True
// once the worker waits in the call.
inline bool start_held_change_cycle(config_plugin& plugin, fake_mgr_service& service,
                                    const std::shared_ptr<hv::SocketChannel>& ch) {
    service.answer_with({{{"data", {{"is_changed", true}}}}});
    service.hold();
    plugin.init_unpack_settings_client();
    plugin.add_channel(ch);
    plugin.is_changed_poller(0);
    return testsupport::wait_until([&] { return service.waiting() == 1; });
}

}  // namespace coretest
