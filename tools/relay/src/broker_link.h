#pragma once
// The relay's side of the MQTT broker, on libmosquitto driven by the
// relay's own loop: connects (again after a jittered back-off of 0.5 s
// doubling to 30 s), announces the retained status "online" with
// "offline" as the last will, publishes the queued events at QoS 1 in
// their order and removes each from the queue when the broker acknowledged
// it. A lost connection makes the unacknowledged events go out again on the
// next one. Credentials the broker refuses are final: refused() says why.
//
// Thread rules: loop thread only (the thread that calls step() and
// finish()); the queue it shares with the daemon link is guarded by its
// mutex (shared_queue).

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backoff.h"
#include "event_queue.h"
#include "relay_stats.h"
#include "thread_annotations.h"

struct mosquitto;
struct mqtt5__property;

namespace relay {

// The queue the daemon link fills and the broker link empties.
struct shared_queue {
    shared_queue(size_t max_events, size_t max_bytes) : events(max_events, max_bytes) {}
    cp::mutex mutex;
    event_queue events GUARDED_BY(mutex);
};

class broker_link {
  public:
    struct settings {
        std::string host;
        int port = 1883;
        std::string client_id;
        int mqtt_version = 4;  // 4: 3.1.1, 5: MQTT 5
        int keepalive_s = 30;
        std::string tls_ca, tls_cert, tls_key;
        std::string user, password;
        std::string status_topic;
        std::string console_topic, console_url;  // url "" = none
    };
    using clock = std::chrono::steady_clock;

    broker_link(settings s, shared_queue& queue, relay_counters& counters);
    ~broker_link();
    broker_link(const broker_link&) = delete;
    broker_link& operator=(const broker_link&) = delete;

    // "" when a client with these settings can be made (TLS files readable
    // and so on), else what is wrong. Call once before step().
    std::string check();

    // One turn: connects when due, publishes what the queue holds, and
    // waits at most `timeout` for the broker's socket or `wake_fd`.
    void step(int wake_fd, std::chrono::milliseconds timeout);

    // Shutting down: publishes what the broker takes until `deadline`,
    // then "offline", and disconnects. Returns the events left unsent or
    // unacknowledged.
    size_t finish(clock::time_point deadline, int wake_fd) EXCLUDES(queue_.mutex);

    bool connected() const { return state_ == state::connected; }
    const std::optional<std::string>& refused() const { return refused_; }

  private:
    enum class state { idle, connecting, connected };
    struct ack {
        int mid;
        int reason;
    };
    struct outgoing {
        uint64_t seq;
        std::string topic, payload;
    };

    bool create(std::string& error);
    void start_connect();
    void on_connack(int rc);
    void lose(const std::string& why) EXCLUDES(queue_.mutex);
    void publish_pending() EXCLUDES(queue_.mutex);
    bool publish_status(const char* text);
    // Waits for the socket or `wake_fd`, lets libmosquitto read, write and
    // keep alive, then handles what its callbacks noted.
    void pump(int wake_fd, std::chrono::milliseconds timeout);
    void settle_acks() EXCLUDES(queue_.mutex);

    static void cb_connect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void cb_disconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void cb_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);

    settings settings_;
    shared_queue& queue_;
    relay_counters& counters_;
    mosquitto* mosq_ = nullptr;
    state state_ = state::idle;
    backoff delays_;
    clock::time_point next_attempt_{};
    clock::time_point connect_deadline_{};
    std::string last_failure_;
    std::optional<std::string> refused_;
    std::unordered_map<int, uint64_t> mids_;  // mid -> queue seq, this connection
    int status_mid_ = -1;
    bool status_acknowledged_ = false;
    // Noted by the callbacks, handled after libmosquitto returns.
    std::optional<int> connack_;
    bool disconnected_ = false;
    int disconnect_rc_ = 0;
    std::vector<ack> acks_;
    std::vector<outgoing> batch_;  // copied from the queue, published unlocked
};

}  // namespace relay
