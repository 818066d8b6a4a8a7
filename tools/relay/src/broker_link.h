#pragma once
// The relay's side of the MQTT broker, on libmosquitto driven by the
// relay's own loop: connects to the brokers of its list in turn (a failed
// or lost one passes to the next; after a whole round without success it
// waits a jittered back-off of 0.5 s doubling to 30 s), announces the
// retained status (presence.h) with "lost" as the last will on every
// connection and again every heartbeat, publishes the queued events at
// QoS 1 in their order, each with its envelope (envelope.h), and removes
// each from the queue when the broker acknowledged it (while only a few
// are in flight, their acknowledgements are read on the loop's next turn,
// at the latest 250 ms on: no wakeup of its own per event). A lost connection
// makes the unacknowledged events go out again on the next one, with the
// same sequence numbers. Events the broker refuses (MQTT 5 reason codes)
// are counted and logged once a second. Another client taking over the
// client id (MQTT 5 "session taken over"; on 3.1.1 the broker closing the
// connection again and again right after accepting it) is logged as such
// and backed off exponentially. Credentials the broker refuses are final:
// refused() says why.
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
#include "envelope.h"
#include "event_queue.h"
#include "presence.h"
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
    struct address {
        std::string host;
        int port = 1883;
    };
    struct settings {
        std::vector<address> brokers;  // at least one
        std::string client_id;
        int mqtt_version = 4;  // 4: 3.1.1, 5: MQTT 5
        int keepalive_s = 30;
        std::string tls_ca, tls_cert, tls_key;
        std::string user, password;
        std::string status_topic;
        std::string console_topic, console_url;  // url "" = none
        uint64_t session = 0;
        int heartbeat_s = 30;
        envelope_kind envelope = envelope_kind::json;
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
    // waits at most `timeout` (negative: as long as nothing is due) for the
    // broker's socket, `wake_fd` or `extra_fd` (if >= 0); true when
    // `extra_fd` became readable.
    bool step(int wake_fd, std::chrono::milliseconds timeout, int extra_fd = -1);

    // webconfigd reachable (online) or not (degraded, with why): the status
    // changes and goes out at once when connected.
    void set_daemon_up(bool up, const std::string& why);

    // Shutting down: publishes what the broker takes until `deadline`,
    // then the status "offline", and disconnects. Returns the events left
    // unsent or unacknowledged.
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
        int64_t time_ms;
        bool is_json;
        std::string topic, payload;  // payload: in its JSON envelope if that is the carrier
    };

    const address& current() const { return settings_.brokers[index_]; }
    bool create(std::string& error);
    void start_connect();
    void on_connack(int rc);
    void lose(const std::string& why) EXCLUDES(queue_.mutex);
    void publish_pending() EXCLUDES(queue_.mutex);
    bool publish_status();
    int publish_event(int* mid, const outgoing& e);
    void log_refusals(clock::time_point now);
    std::chrono::milliseconds until_due(clock::time_point now) const;
    // Waits for the socket or `wake_fd`, lets libmosquitto read, write and
    // keep alive, then handles what its callbacks noted.
    bool pump(int wake_fd, std::chrono::milliseconds timeout, int extra_fd = -1);
    // True while the acknowledgements of the few events in flight may wait
    // for the loop's next turn (see pump()).
    bool acks_may_wait(clock::time_point now) const;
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
    size_t index_ = 0;              // the broker of the list tried now
    size_t failures_in_round_ = 0;  // attempts failed since the last success
    clock::time_point next_attempt_{};
    clock::time_point connected_at_{};
    clock::time_point next_heartbeat_{};
    presence presence_;
    // Another client with our client id: the MQTT 5 reason, or on 3.1.1 a
    // run of connections the broker closed and at once accepted again.
    bool taken_over_ = false;
    bool last_loss_by_broker_ = false;
    int broker_close_run_ = 0;
    int attempts_since_loss_ = 0;
    int server_reason_ = 0;  // reason code of the broker's DISCONNECT (MQTT 5)
    // Refused events not yet logged, by reason code, and the first topic.
    std::unordered_map<int, uint64_t> refusals_;
    std::string refused_topic_;
    clock::time_point refusals_logged_{};
    clock::time_point connect_deadline_{};
    std::string last_failure_;
    std::optional<std::string> refused_;
    // Message id (1..65535) -> queue seq on this connection; 0: none.
    std::vector<uint64_t> mids_ = std::vector<uint64_t>(65536, 0);
    int status_mid_ = -1;
    bool status_acknowledged_ = false;
    // Events published on this connection and not yet acknowledged, and
    // the time by which their acknowledgements are read at the latest.
    size_t unacked_ = 0;
    clock::time_point acks_read_by_ = clock::time_point::max();
    bool acks_eager_ = false;  // finish(): every acknowledgement at once
    // Noted by the callbacks, handled after libmosquitto returns.
    std::optional<int> connack_;
    bool disconnected_ = false;
    int disconnect_rc_ = 0;
    std::vector<ack> acks_;
    std::vector<outgoing> batch_;  // copied from the queue, published unlocked
};

}  // namespace relay
