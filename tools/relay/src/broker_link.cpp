#include "broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
// While at most this many events are in flight, their acknowledgements
// are read when the loop wakes for something else (mostly the next event)
// or kAckWait after the first was published, whichever comes first: at a
// steady trickle of events that saves one wakeup per event, most of what
// an event costs. More in flight (a burst) and they are read as they come,
// so that libmosquitto's window keeps moving.
constexpr size_t kLazyAcks = 16;
constexpr auto kAckWait = 250ms;
constexpr auto kConnectTimeout = 10s;
// A connection that lived this long was a good one: the next loss starts
// the back-off from its first step again.
constexpr auto kStable = 60s;
// The wait before the next broker of the list, before a whole round failed.
constexpr auto kNextBroker = 100ms;
// MQTT 5 DISCONNECT reason "session taken over".
constexpr int kSessionTakenOver = 142;
// This many connections in a row that the broker closed and accepted again
// at once are taken for another client with our id (MQTT 3.1.1 has no word
// for it, and not every MQTT 5 broker sends "session taken over").
constexpr int kTakeoverRun = 3;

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
    : settings_(std::move(s)), queue_(queue), counters_(counters), delays_(std::random_device{}()) {
    presence_.session = settings_.session;
    presence_.heartbeat_s = settings_.heartbeat_s;
    presence_.since_ms = wall_ms();
    presence_.reason = "webconfigd not reached yet";
}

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
    // Nagle's algorithm stays on: a burst of events goes out in full TCP
    // segments instead of one segment per event (the kernel's work per
    // event is most of the relay's cost), while a lone event still leaves
    // at once.
    const std::string will = will_text(settings_.session, settings_.heartbeat_s);
    rc = mosquitto_will_set_v5(mosq_, settings_.status_topic.c_str(), static_cast<int>(will.size()),
                               will.data(), 1, true, nullptr);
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
    server_reason_ = 0;
    ++attempts_since_loss_;
    acks_.clear();
    const int rc = mosquitto_connect_async(mosq_, current().host.c_str(), current().port,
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
    const auto now = clock::now();
    // A connection the broker closed and accepted again at once, again and
    // again, is most likely another client under our client id (3.1.1 says
    // no more; MQTT 5 names it, see lose()).
    broker_close_run_ =
        last_loss_by_broker_ && attempts_since_loss_ == 1 ? broker_close_run_ + 1 : 0;
    if (broker_close_run_ >= kTakeoverRun && !taken_over_) {
        taken_over_ = true;
        counters_.takeovers.fetch_add(1);
        log_line(
            "broker %s:%d: the broker closed %d connections in a row right after accepting "
            "them: another client probably uses the client id '%s' (two relays with one "
            "--device-id or --client-id?), or the broker drops the relay for what it publishes "
            "(its access list; see the broker's log); backing off",
            current().host.c_str(), current().port, broker_close_run_, settings_.client_id.c_str());
    }
    if (!taken_over_) delays_.reset();
    failures_in_round_ = 0;
    last_failure_.clear();
    connected_at_ = now;
    counters_.broker_connects.fetch_add(1);
    counters_.broker_connected.store(true);
    log_line("broker %s:%d: connected as '%s' (MQTT %s, session %llu)", current().host.c_str(),
             current().port, settings_.client_id.c_str(),
             settings_.mqtt_version == 5 ? "5" : "3.1.1",
             static_cast<unsigned long long>(settings_.session));
    if (!publish_status()) return;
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
    const auto now = clock::now();
    state_ = state::idle;
    counters_.broker_connected.store(false);
    std::fill(mids_.begin(), mids_.end(), 0);
    acks_.clear();
    status_mid_ = -1;
    unacked_ = 0;
    acks_read_by_ = clock::time_point::max();
    {
        cp::lock_guard lock(queue_.mutex);
        queue_.events.requeue_unsent();
    }
    if (refused_) return;
    const address lost = current();
    const bool closed_by_broker = was_connected && why == "connection lost: the broker closed it";
    std::string cause = why;
    if (was_connected && server_reason_ == kSessionTakenOver) {
        taken_over_ = true;
        counters_.takeovers.fetch_add(1);
        cause = "another client took over the client id '" + settings_.client_id +
                "' (session taken over: two relays with one --device-id or --client-id?)";
    } else if (closed_by_broker && taken_over_) {
        counters_.takeovers.fetch_add(1);
        cause =
            "the broker closed the connection again, probably for another client with the "
            "client id '" +
            settings_.client_id + "'";
    } else if (was_connected && now - connected_at_ >= kStable) {
        // A good connection ended: whatever came before is forgotten.
        taken_over_ = false;
        broker_close_run_ = 0;
        delays_.reset();
    }
    last_loss_by_broker_ = closed_by_broker && server_reason_ != kSessionTakenOver;
    if (was_connected) attempts_since_loss_ = 0;
    ++failures_in_round_;
    std::chrono::milliseconds wait = kNextBroker;
    const size_t n = settings_.brokers.size();
    if (n > 1) index_ = (index_ + 1) % n;
    // The next broker of the list at once, unless a whole round failed or
    // another client holds our id (going round would only fight on).
    if (n == 1 || failures_in_round_ >= n || taken_over_) {
        wait = delays_.next();
        failures_in_round_ = taken_over_ ? 1 : 0;
    }
    next_attempt_ = now + wait;
    const std::string next =
        n > 1 ? " " + current().host + ":" + std::to_string(current().port) : " again";
    if (was_connected || why != last_failure_)
        log_line("broker %s:%d: %s; trying%s in %.1f s (backing off up to 30 s)", lost.host.c_str(),
                 lost.port, cause.c_str(), next.c_str(),
                 static_cast<double>(wait.count()) / 1000.0);
    last_failure_ = why;
}

bool broker_link::publish_status() {
    status_acknowledged_ = false;
    const std::string text = status_text(presence_, wall_ms());
    const int rc =
        mosquitto_publish_v5(mosq_, &status_mid_, settings_.status_topic.c_str(),
                             static_cast<int>(text.size()), text.data(), 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose("publishing the status failed: " + mosq_error(rc));
        return false;
    }
    next_heartbeat_ = clock::now() + std::chrono::seconds(settings_.heartbeat_s);
    return true;
}

void broker_link::set_daemon_up(bool up, const std::string& why) {
    const presence_state want = up ? presence_state::online : presence_state::degraded;
    if (presence_.state == want && (up || presence_.reason == why)) return;
    if (presence_.state != want) presence_.since_ms = wall_ms();
    presence_.state = want;
    presence_.reason = up ? "" : why;
    if (state_ == state::connected) publish_status();
}

int broker_link::publish_event(int* mid, const outgoing& e) {
    const envelope_fields f{settings_.session, e.seq, e.time_ms};
    if (settings_.envelope == envelope_kind::json) {
        // e.payload holds the envelope already (made when copied out).
        return mosquitto_publish_v5(mosq_, mid, e.topic.c_str(), static_cast<int>(e.payload.size()),
                                    e.payload.data(), 1, false, nullptr);
    }
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "session",
                                       std::to_string(f.session).c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq",
                                       std::to_string(f.seq).c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "time",
                                       std::to_string(f.time_ms).c_str());
    const int rc =
        mosquitto_publish_v5(mosq_, mid, e.topic.c_str(), static_cast<int>(e.payload.size()),
                             e.payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    return rc;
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
                // With the JSON envelope, the copy made here is the message.
                batch_.push_back({e->seq, e->time_ms, e->is_json, e->topic,
                                  settings_.envelope == envelope_kind::json
                                      ? json_envelope({settings_.session, e->seq, e->time_ms},
                                                      e->payload, e->is_json)
                                      : e->payload});
            }
            counters_.queued.store(queue_.events.size());
            counters_.queued_bytes.store(queue_.events.bytes());
        }
        if (batch_.empty()) return;
        for (const outgoing& e : batch_) {
            int mid = 0;
            const int rc = publish_event(&mid, e);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Handled like a lost connection by the next pump(); the
                // events taken and not published go out again after it.
                disconnected_ = true;
                disconnect_rc_ = rc;
                return;
            }
            mids_[static_cast<uint16_t>(mid)] = e.seq;
            counters_.published.fetch_add(1);
            if (unacked_++ == 0) acks_read_by_ = clock::now() + kAckWait;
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
            // A broker that will not take the status will not take this
            // device's events either: the broker user does not own the
            // device's topics. Trying again cannot cure that.
            if (a.reason >= 128 && !refused_) {
                refused_ = "the broker refused the status on " + settings_.status_topic +
                           ": reason " + std::to_string(a.reason) + " (" +
                           mosquitto_reason_string(a.reason) + ")";
                log_line(
                    "%s; the broker user may not write under this device's topics (check "
                    "--broker-user, --device-id, --prefix and the broker's access list)",
                    refused_->c_str());
            }
            continue;
        }
        uint64_t& seq = mids_[static_cast<uint16_t>(a.mid)];
        if (seq == 0) continue;
        if (unacked_ > 0 && --unacked_ == 0) acks_read_by_ = clock::time_point::max();
        if (a.reason >= 128) {
            if (const queued_event* e = queue_.events.find_sent(seq); e && refusals_.empty())
                refused_topic_ = e->topic;
        }
        if (queue_.events.acknowledge(seq)) {
            if (a.reason >= 128) {
                counters_.rejected.fetch_add(1);
                ++refusals_[a.reason];
            } else {
                counters_.acknowledged.fetch_add(1);
            }
        }
        seq = 0;
    }
    acks_.clear();
    counters_.queued.store(queue_.events.size());
    counters_.queued_bytes.store(queue_.events.bytes());
}

bool broker_link::acks_may_wait(clock::time_point now) const {
    // The status's acknowledgement is awaited at once (a refusal of it is
    // final), and so is everything else the broker may send when no event
    // is in flight (the reply to a keep-alive ping, a DISCONNECT).
    return !acks_eager_ && state_ == state::connected && status_mid_ < 0 && unacked_ > 0 &&
           unacked_ <= kLazyAcks && now < acks_read_by_;
}

bool broker_link::pump(int wake_fd, std::chrono::milliseconds timeout, int extra_fd) {
    pollfd fds[3] = {{wake_fd, POLLIN, 0}, {extra_fd, POLLIN, 0}, {-1, 0, 0}};
    bool lazy = false;
    if (mosq_) {
        const auto now = clock::now();
        lazy = acks_may_wait(now);
        fds[2].fd = mosquitto_socket(mosq_);
        // Waiting acknowledgements do not wake the loop; the broker
        // closing the connection still does (POLLRDHUP, and POLLHUP and
        // POLLERR always).
        fds[2].events = lazy ? POLLRDHUP : POLLIN;
        if (mosquitto_want_write(mosq_)) fds[2].events |= POLLOUT;
        if (lazy) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(acks_read_by_ - now);
            if (timeout.count() < 0 || left < timeout) timeout = std::max(0ms, left);
        }
    }
    const int n = ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
    }
    const bool extra = n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
    if (!mosq_) return extra;
    int rc = MOSQ_ERR_SUCCESS;
    // Awake anyway: the acknowledgements that waited are read now.
    if (lazy || (n > 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP | POLLRDHUP))))
        rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (connack_) {
        const int code = *connack_;
        connack_.reset();
        if (state_ == state::connecting) on_connack(code);
        if (!mosq_) return extra;
    }
    settle_acks();
    if (rc != MOSQ_ERR_SUCCESS || disconnected_) {
        const int code = rc != MOSQ_ERR_SUCCESS ? rc : disconnect_rc_;
        std::string why = state_ == state::connecting ? "cannot connect: " : "connection lost: ";
        if (server_reason_ != 0)
            why += std::string("the broker disconnected us: ") +
                   mosquitto_reason_string(server_reason_);
        else {
            // A write into a connection the broker has just closed fails
            // with EPIPE or ECONNRESET: that too is the broker closing it
            // (errno as mosq_error() would show it).
            const bool broker_closed =
                code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_SUCCESS ||
                (code == MOSQ_ERR_ERRNO && (errno == EPIPE || errno == ECONNRESET));
            why += broker_closed ? "the broker closed it" : mosq_error(code);
        }
        lose(why);
    }
    return extra;
}

std::chrono::milliseconds broker_link::until_due(clock::time_point now) const {
    clock::time_point due = clock::time_point::max();
    if (state_ == state::idle) due = next_attempt_;
    if (state_ == state::connecting) due = connect_deadline_;
    if (state_ == state::connected) {
        // libmosquitto's keep-alive (mosquitto_loop_misc) needs a turn
        // within each keep-alive period.
        due = std::min(next_heartbeat_, now + std::chrono::seconds(settings_.keepalive_s) / 2);
    }
    if (!refusals_.empty()) due = std::min(due, refusals_logged_ + 1s);
    if (due == clock::time_point::max()) return std::chrono::milliseconds(-1);
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

void broker_link::log_refusals(clock::time_point now) {
    if (refusals_.empty() || now < refusals_logged_ + 1s) return;
    uint64_t n = 0;
    std::string reasons;
    for (const auto& [code, count] : refusals_) {
        n += count;
        if (!reasons.empty()) reasons += ", ";
        reasons += std::to_string(count) + " with reason " + std::to_string(code) + " (" +
                   mosquitto_reason_string(code) + ")";
    }
    log_line(
        "broker %s:%d refused %llu events: %s, e.g. on %s; %llu refused in all (check the "
        "broker's access list for --broker-user and the topics under --prefix)",
        current().host.c_str(), current().port, static_cast<unsigned long long>(n), reasons.c_str(),
        refused_topic_.c_str(), static_cast<unsigned long long>(counters_.rejected.load()));
    refusals_.clear();
    refusals_logged_ = now;
}

bool broker_link::step(int wake_fd, std::chrono::milliseconds timeout, int extra_fd) {
    if (refused_) return false;
    auto now = clock::now();
    if (state_ == state::idle && now >= next_attempt_) start_connect();
    if (state_ == state::connecting && now > connect_deadline_)
        lose("no answer from the broker within 10 s");
    if (state_ == state::connected && now >= next_heartbeat_) publish_status();
    publish_pending();
    now = clock::now();
    const auto due = until_due(now);
    if (timeout.count() < 0 || (due.count() >= 0 && due < timeout)) timeout = due;
    const bool extra = pump(wake_fd, timeout, extra_fd);
    publish_pending();
    log_refusals(clock::now());
    return extra;
}

size_t broker_link::finish(clock::time_point deadline, int wake_fd) {
    // Time kept for the "offline" status after the events.
    constexpr auto kStatusReserve = 300ms;
    acks_eager_ = true;
    const auto left = [&] {
        cp::lock_guard lock(queue_.mutex);
        return queue_.events.size();
    };
    while (state_ == state::connected && left() > 0 && clock::now() + kStatusReserve < deadline) {
        publish_pending();
        pump(wake_fd, 20ms);
    }
    const size_t unsent = left();
    log_refusals(clock::time_point::max());
    if (state_ != state::connected) return unsent;
    presence_.state = presence_state::offline;
    presence_.since_ms = wall_ms();
    if (!publish_status()) return unsent;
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
    // An MQTT 5 broker's DISCONNECT brings its reason code (128 and up);
    // otherwise rc is libmosquitto's error.
    if (rc >= 128) link->server_reason_ = rc;
    link->disconnect_rc_ = rc == 0 || rc >= 128 ? MOSQ_ERR_CONN_LOST : rc;
}

void broker_link::cb_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
    static_cast<broker_link*>(self)->acks_.push_back({mid, reason});
}

}  // namespace relay
