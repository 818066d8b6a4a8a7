#include "broker_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "relay_log.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

// Events handed to libmosquitto and not yet acknowledged, at most; it keeps
// those past its own in-flight window in its memory, so this bounds that.
constexpr size_t kWindow = 1000;
// QoS 1 messages on the wire at once.
constexpr int kInFlight = 100;
constexpr auto kConnectTimeout = 10s;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// CONNACK codes that trying again cannot cure: refused credentials or
// authorisation, and a refused protocol version or client id.
bool final_refusal(int rc, int version) {
    if (version == 5) return rc == 132 || rc == 133 || rc == 134 || rc == 135 || rc == 140;
    return rc == 1 || rc == 2 || rc == 4 || rc == 5;
}

std::string connack_text(int rc, int version) {
    return version == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

std::string mosq_error(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

broker_link::broker_link(settings s, shared_queue& queue, relay_counters& counters)
    : settings_(std::move(s)),
      queue_(queue),
      counters_(counters),
      delays_(std::random_device{}()) {}

broker_link::~broker_link() {
    if (mosq_) mosquitto_destroy(mosq_);
}

std::string broker_link::check() {
    std::string error;
    if (!create(error)) return error;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return "";
}

bool broker_link::create(std::string& error) {
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (!mosq_) {
        error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string& what, int rc) {
        error = what + ": " + mosq_error(rc);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    };
    int rc =
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             settings_.mqtt_version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (rc != MOSQ_ERR_SUCCESS) return fail("MQTT protocol version", rc);
    if (settings_.mqtt_version == 5)
        mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
    else
        mosquitto_max_inflight_messages_set(mosq_, kInFlight);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    rc = mosquitto_will_set_v5(mosq_, settings_.status_topic.c_str(),
                               static_cast<int>(std::strlen(kOffline)), kOffline, 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("the last will on " + settings_.status_topic, rc);
    if (!settings_.user.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return fail("the broker user name", rc);
    }
    if (!settings_.tls_ca.empty()) {
        rc = mosquitto_tls_set(mosq_, settings_.tls_ca.c_str(), nullptr,
                               settings_.tls_cert.empty() ? nullptr : settings_.tls_cert.c_str(),
                               settings_.tls_key.empty() ? nullptr : settings_.tls_key.c_str(),
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("TLS with --tls-ca " + settings_.tls_ca +
                            (settings_.tls_cert.empty() ? "" : " --tls-cert " + settings_.tls_cert),
                        rc);
    }
    mosquitto_connect_v5_callback_set(mosq_, cb_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, cb_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, cb_publish);
    return true;
}

void broker_link::start_connect() {
    std::string error;
    if (!create(error)) {
        lose(error);
        return;
    }
    connack_.reset();
    disconnected_ = false;
    acks_.clear();
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                           settings_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose("cannot connect: " + mosq_error(rc));
        return;
    }
    state_ = state::connecting;
    connect_deadline_ = clock::now() + kConnectTimeout;
}

void broker_link::on_connack(int rc) {
    if (rc != 0) {
        const std::string why =
            "the broker refused the connection: " + connack_text(rc, settings_.mqtt_version);
        if (final_refusal(rc, settings_.mqtt_version)) {
            refused_ = why;
            log_line(
                "%s (check --broker-user, --broker-password-file, --client-id and "
                "--mqtt-version)",
                why.c_str());
        }
        lose(why);
        return;
    }
    state_ = state::connected;
    delays_.reset();
    last_failure_.clear();
    counters_.broker_connects.fetch_add(1);
    counters_.broker_connected.store(true);
    log_line("broker %s:%d: connected as '%s' (MQTT %s)", settings_.host.c_str(), settings_.port,
             settings_.client_id.c_str(), settings_.mqtt_version == 5 ? "5" : "3.1.1");
    if (!publish_status(kOnline)) return;
    if (!settings_.console_url.empty()) {
        const int sent = mosquitto_publish_v5(mosq_, nullptr, settings_.console_topic.c_str(),
                                              static_cast<int>(settings_.console_url.size()),
                                              settings_.console_url.data(), 1, true, nullptr);
        if (sent != MOSQ_ERR_SUCCESS) {
            lose("publishing the console URL failed: " + mosq_error(sent));
            return;
        }
    }
    publish_pending();
}

void broker_link::lose(const std::string& why) {
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    const bool was_connected = state_ == state::connected;
    state_ = state::idle;
    counters_.broker_connected.store(false);
    mids_.clear();
    acks_.clear();
    status_mid_ = -1;
    {
        cp::lock_guard lock(queue_.mutex);
        queue_.events.requeue_unsent();
    }
    if (refused_) return;
    const auto wait = delays_.next();
    next_attempt_ = clock::now() + wait;
    if (was_connected || why != last_failure_)
        log_line("broker %s:%d: %s; trying again in %.1f s (backing off up to 30 s)",
                 settings_.host.c_str(), settings_.port, why.c_str(),
                 static_cast<double>(wait.count()) / 1000.0);
    last_failure_ = why;
}

bool broker_link::publish_status(const char* text) {
    status_acknowledged_ = false;
    const int rc =
        mosquitto_publish_v5(mosq_, &status_mid_, settings_.status_topic.c_str(),
                             static_cast<int>(std::strlen(text)), text, 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose("publishing the status failed: " + mosq_error(rc));
        return false;
    }
    return true;
}

void broker_link::publish_pending() {
    // Events are copied out in small batches and published without the
    // queue's lock: a write to the broker that waits must never hold up
    // the daemon link's reading (webconfigd cuts off a reader that lags).
    constexpr size_t kBatch = 64;
    while (state_ == state::connected && !disconnected_) {
        batch_.clear();
        {
            cp::lock_guard lock(queue_.mutex);
            while (batch_.size() < kBatch && queue_.events.in_flight() < kWindow) {
                const queued_event* e = queue_.events.take_next();
                if (!e) break;
                batch_.push_back({e->seq, e->topic, e->payload});
            }
            counters_.queued.store(queue_.events.size());
            counters_.queued_bytes.store(queue_.events.bytes());
        }
        if (batch_.empty()) return;
        for (const outgoing& e : batch_) {
            int mid = 0;
            const int rc = mosquitto_publish_v5(mosq_, &mid, e.topic.c_str(),
                                                static_cast<int>(e.payload.size()),
                                                e.payload.data(), 1, false, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Handled like a lost connection by the next pump(); the
                // events taken and not published go out again after it.
                disconnected_ = true;
                disconnect_rc_ = rc;
                return;
            }
            mids_[mid] = e.seq;
            counters_.published.fetch_add(1);
        }
    }
}

void broker_link::settle_acks() {
    if (acks_.empty()) return;
    cp::lock_guard lock(queue_.mutex);
    for (const ack& a : acks_) {
        if (a.mid == status_mid_) {
            // Message ids wrap at 65535: this one may name an event later.
            status_mid_ = -1;
            status_acknowledged_ = true;
            continue;
        }
        const auto it = mids_.find(a.mid);
        if (it == mids_.end()) continue;
        if (queue_.events.acknowledge(it->second)) {
            if (a.reason >= 128)
                counters_.rejected.fetch_add(1);
            else
                counters_.acknowledged.fetch_add(1);
        }
        mids_.erase(it);
    }
    acks_.clear();
    counters_.queued.store(queue_.events.size());
    counters_.queued_bytes.store(queue_.events.bytes());
}

void broker_link::pump(int wake_fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
    if (mosq_) {
        fds[1].fd = mosquitto_socket(mosq_);
        fds[1].events = POLLIN;
        if (mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    }
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
    }
    if (!mosq_) return;
    int rc = MOSQ_ERR_SUCCESS;
    if (n > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
        rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (connack_) {
        const int code = *connack_;
        connack_.reset();
        if (state_ == state::connecting) on_connack(code);
        if (!mosq_) return;
    }
    settle_acks();
    if (rc != MOSQ_ERR_SUCCESS || disconnected_) {
        const int code = rc != MOSQ_ERR_SUCCESS ? rc : disconnect_rc_;
        std::string why = state_ == state::connecting ? "cannot connect: " : "connection lost: ";
        why += code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_SUCCESS ? "the broker closed it"
                                                                      : mosq_error(code);
        lose(why);
    }
}

void broker_link::step(int wake_fd, std::chrono::milliseconds timeout) {
    const auto now = clock::now();
    if (refused_) return;
    if (state_ == state::idle && now >= next_attempt_) start_connect();
    if (state_ == state::connecting && now > connect_deadline_)
        lose("no answer from the broker within 10 s");
    if (state_ == state::idle) {
        const auto until_next =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - clock::now());
        timeout = std::max(0ms, std::min(timeout, until_next));
    }
    publish_pending();
    pump(wake_fd, timeout);
    publish_pending();
}

size_t broker_link::finish(clock::time_point deadline, int wake_fd) {
    // Time kept for the "offline" status after the events.
    constexpr auto kStatusReserve = 300ms;
    const auto left = [&] {
        cp::lock_guard lock(queue_.mutex);
        return queue_.events.size();
    };
    while (state_ == state::connected && left() > 0 && clock::now() + kStatusReserve < deadline) {
        publish_pending();
        pump(wake_fd, 20ms);
    }
    const size_t unsent = left();
    if (state_ != state::connected) return unsent;
    if (!publish_status(kOffline)) return unsent;
    while (state_ == state::connected && !status_acknowledged_ && clock::now() < deadline)
        pump(wake_fd, 20ms);
    if (mosq_) {
        mosquitto_disconnect_v5(mosq_, 0, nullptr);
        mosquitto_loop_write(mosq_, 1);
    }
    return unsent;
}

void broker_link::cb_connect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    static_cast<broker_link*>(self)->connack_ = rc;
}

void broker_link::cb_disconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    auto* link = static_cast<broker_link*>(self);
    link->disconnected_ = true;
    link->disconnect_rc_ = rc == 0 ? MOSQ_ERR_CONN_LOST : rc;
}

void broker_link::cb_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
    static_cast<broker_link*>(self)->acks_.push_back({mid, reason});
}

}  // namespace relay
