#pragma once
// A Mosquitto broker of the test's own on a free loopback port (its
// configuration, password file and persistence in a folder of the test
// root), and an MQTT client that records what it receives.
//
// Thread rules: mosquitto_broker: one thread. mqtt_watch: its methods from
// any thread; the callbacks run on libmosquitto's loop thread.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "test_support.h"

namespace relaytest {

using namespace std::chrono_literals;

using loopback::free_port;
using loopback::tcp_accepting;

class mosquitto_broker {
  public:
    struct config {
        bool persistence = false;
        // user -> password; empty: anonymous clients are allowed.
        std::map<std::string, std::string> users;
        // TLS on the listener, with client certificates required; "" = none.
        struct {
            std::string ca, cert, key;
        } tls;
        // The access list's text ("" = none: every user may do anything).
        std::string acl;
        // With persistence: save every this many seconds (0: on exit only).
        int autosave_s = 0;
    };

    explicit mosquitto_broker(const std::string& name) : mosquitto_broker(name, config{}) {}
    mosquitto_broker(const std::string& name, config c)
        : dir_(testsupport::root() + "/" + name), config_(std::move(c)) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~mosquitto_broker() { kill_now(); }

    // Up and accepting on its port. A first start picks the port, and picks
    // another when the broker exits at once (another test's server took the
    // port meanwhile); a restart keeps the port its clients know.
    bool start() {
        const bool picks_port = port_ == 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (picks_port) port_ = free_port();
            write_config();
            pid_ = testsupport::spawn(MOSQUITTO_BIN, {"-c", dir_ + "/mosquitto.conf"},
                                      dir_ + "/mosquitto.log");
            bool exited = false;
            const bool decided = testsupport::wait_until(
                [&] {
                    int status = 0;
                    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
                    return exited || tcp_accepting(port_);
                },
                10s);
            if (decided && !exited) return true;
            if (!exited) return false;
            pid_ = -1;
            if (!picks_port) return false;
        }
        return false;
    }
    // SIGTERM: the broker saves its persistent sessions and ends.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            testsupport::wait_exit(pid_, 10s);
            pid_ = -1;
        }
    }
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            testsupport::wait_exit(pid_, 5s);
            pid_ = -1;
        }
    }
    // SIGSTOP / SIGCONT: a broker that holds its connections and reads nothing.
    void pause() { kill(pid_, SIGSTOP); }
    void resume() { kill(pid_, SIGCONT); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

  private:
    void write_config() {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n";
        // As root the broker would switch to its own user, which cannot
        // write in the test's private folder.
        if (const passwd* pw = getpwuid(geteuid())) conf << "user " << pw->pw_name << "\n";
        conf << "max_queued_messages 0\nmax_inflight_messages 100\n";
        if (!config_.tls.ca.empty())
            conf << "cafile " << config_.tls.ca << "\ncertfile " << config_.tls.cert << "\nkeyfile "
                 << config_.tls.key << "\nrequire_certificate true\n";
        if (config_.persistence) conf << "persistence true\npersistence_location " << dir_ << "/\n";
        if (config_.persistence && config_.autosave_s > 0)
            conf << "autosave_interval " << config_.autosave_s << "\n";
        if (!config_.acl.empty()) {
            std::ofstream(dir_ + "/acl") << config_.acl;
            conf << "acl_file " << dir_ << "/acl\n";
        }
        if (config_.users.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
            bool first = true;
            for (const auto& [user, password] : config_.users) {
                std::vector<std::string> args = {"-b"};
                if (first) args.push_back("-c");
                args.insert(args.end(), {dir_ + "/passwords", user, password});
                testsupport::wait_exit(testsupport::spawn(MOSQUITTO_PASSWD_BIN, args), 10s);
                first = false;
            }
        }
    }

    std::string dir_;
    config config_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A subscriber that keeps every message it receives.
class mqtt_watch {
  public:
    struct message {
        std::string topic, payload;
        bool retained;
        std::map<std::string, std::string> properties;  // MQTT 5 user properties
    };
    struct login {
        std::string user, password;
    };
    // clean_session false: a persistent session under `client_id`, which the
    // broker keeps (and fills) while this client is away. version 5: MQTT 5,
    // so that the user properties of messages come through.
    mqtt_watch(int port, const std::string& topic, const std::string& client_id = "",
               bool clean_session = true, int version = 4, const login& as = {})
        : topic_(topic) {
        mosquitto_lib_init();
        m_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean_session, this);
        if (version == 5) mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (!as.user.empty()) mosquitto_username_pw_set(m_, as.user.c_str(), as.password.c_str());
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<mqtt_watch*>(self)->topic_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            auto* w = static_cast<mqtt_watch*>(self);
            std::lock_guard<std::mutex> lock(w->mutex_);
            ++w->subscribed_;
        });
        mosquitto_message_v5_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* msg,
                   const mosquitto_property* props) {
                auto* w = static_cast<mqtt_watch*>(self);
                message m{msg->topic,
                          std::string(static_cast<const char*>(msg->payload),
                                      static_cast<size_t>(msg->payloadlen)),
                          msg->retain,
                          {}};
                for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
                    char *name = nullptr, *value = nullptr;
                    if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY &&
                        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                                            &value, false)) {
                        m.properties[name] = value;
                    }
                    free(name);
                    free(value);
                }
                std::lock_guard<std::mutex> lock(w->mutex_);
                w->messages_.push_back(std::move(m));
            });
        connected_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    }
    ~mqtt_watch() {
        // The disconnect ends the network thread's loop; it is joined, never
        // cancelled (a cancelled thread may leave the client's mutex locked).
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    bool connected() const { return connected_; }
    bool wait_subscribed(std::chrono::milliseconds timeout = 10s) {
        return testsupport::wait_until([&] { return subscriptions() > 0; }, timeout);
    }
    int subscriptions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribed_;
    }
    std::vector<message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    bool has(const std::string& topic, const std::string& payload) const {
        for (const auto& m : messages())
            if (m.topic == topic && m.payload == payload) return true;
        return false;
    }
    bool wait_for(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds timeout = 10s) const {
        return testsupport::wait_until([&] { return has(topic, payload); }, timeout);
    }
    // The last payload seen on `topic`, or "".
    std::string last(const std::string& topic) const {
        std::string out;
        for (const auto& m : messages())
            if (m.topic == topic) out = m.payload;
        return out;
    }

  private:
    std::string topic_;
    mosquitto* m_ = nullptr;
    bool connected_ = false;
    mutable std::mutex mutex_;
    int subscribed_ = 0;             // guarded by mutex_
    std::vector<message> messages_;  // guarded by mutex_
};

}  // namespace relaytest
