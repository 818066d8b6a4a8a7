#pragma once
// config_plugin: the configuration plug-in of the web daemon.
//
// Thread rules (see each member):
//   - execute, subscribe, unsubscribe: the host's request thread(s);
//   - interval callbacks (watchdog, pollers, reload notice): loop thread only;
//   - publisher message handlers: each on its own server's thread;
//   - send_to_channel: any thread;
//   - init: once, before any other operation; destructor: once, last.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery-batch.h"
#include "event-library.h"
#include "hv/Buffer.h"
#include "hv/hloop.h"
#include "iplugin.h"
#include "log_throttle.h"
#include "publisher-splitting.h"
#include "thread_annotations.h"

class event_server;

// Per-channel subscription state, kept in the channel's context slot.
struct subscriberContext {
    int sid = 0;
};

class config_plugin : public iplugin {
  public:
    config_plugin();
    ~config_plugin() override;

    nlohmann::json execute(portal::tcp_server* server,
                           const std::shared_ptr<hv::SocketChannel>& channel,
                           nlohmann::json& request) override;
    bool init(const std::shared_ptr<hv::EventLoop>& loop) override;
    void after_loop_start_clbck() override;

    // Arms a repeating timer on event_loop, as the base does, and keeps its
    // id so that teardown can remove it; the callback runs only while the
    // instance lives (see `lifetime`). Any thread, after init().
    void register_interval(std::function<void(unsigned long)> callback, int interval_ms) override;

    // Subscriptions. Host's request thread.
    nlohmann::json subscribe(const std::shared_ptr<hv::SocketChannel>& channel,
                             nlohmann::json& request);
    nlohmann::json unsubscribe(const std::shared_ptr<hv::SocketChannel>& channel);

    // Writes one event text (a JSON string value) and the client delimiter
    // to `channel` in one write. Any thread.
    void send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel, nlohmann::json message);

    // One event made a chunk for the client stream: its text and the client
    // delimiter, encoded once for every channel it is written to (see
    // event-library.h). Any thread.
    event_library::chunk make_chunk(const std::string& text) const;
    void send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                         const event_library::chunk& chunk);

    // Publisher servers. init() only.
    void init_subscriber(const std::shared_ptr<hv::EventLoop>& loop);
    void init_unpack_settings_vorn();
    // The client delimiter setting of client_stream.h in client_unpack_setting; called
    // by init_subscriber before any socket, and by whoever drives a plug-in
    // without init().
    void init_unpack_settings_client();

    // Publisher message handlers; each on its own server's thread.
    void on_maep_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);
    void on_alarm_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);
    void on_mgr_api_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);

    // Per socket: messages received (split records and messages, not
    // reads); texts not delivered because they hold a raw byte of the
    // client delimiter (0x05 or 0x07: no JSON text holds one, and a client
    // would cut its stream there); bytes that were no whole record or
    // message (a record past the size limit, a connection closed inside
    // one). Any thread.
    enum publisher_socket { kAlarmSocket, kMaepSocket, kMgrApiSocket, kPublisherSockets };
    static const char* const kPublisherSocketNames[kPublisherSockets];
    std::atomic<uint64_t> records_received[kPublisherSockets] = {};
    std::atomic<uint64_t> texts_dropped[kPublisherSockets] = {};
    std::atomic<uint64_t> publisher_bytes_dropped[kPublisherSockets] = {};
    // True when `text` may go to clients; else counts and logs the drop
    // (one error line per socket a second at most). Any thread.
    bool admissible(const std::string& text, publisher_socket from);

    // The splitting of one maep or mgr-api publisher connection, kept as the
    // channel's context. On its server's loop thread only.
    struct publisher_stream {
        publisher_splitting::maep_splitter maep;
        publisher_splitting::mgr_api_splitter mgr_api;
        bool closing = false;  // past a limit: what still comes is not read
    };
    // The splitting of `publisher` (made on its first read); none for a
    // refused connection or one being closed, a fresh one for a direct call
    // without a channel.
    static std::shared_ptr<publisher_stream> stream_of(
        const event_server* server, const std::shared_ptr<hv::SocketChannel>& publisher);
    // Counts `bytes` in publisher_bytes_dropped and logs `what` (one line a
    // second per socket at most). On `from`'s server loop thread only.
    void splitting_fault(publisher_socket from, const char* what, size_t bytes);
    // A maep or mgr-api publisher's connection closed: what it left
    // unfinished is a splitting fault. On `from`'s server loop thread only.
    void on_publisher_closed(publisher_socket from,
                             const std::shared_ptr<hv::SocketChannel>& publisher);
    // One mgr-api message text: routed by its session id.
    void route_mgr_api_text(std::string text);

    // Delivery walks; any thread outside a walk.
    void deliver_to_all(const std::string& text);
    void deliver_to_sid(const std::string& text, int sid);
    // Deliveries in order, one walk each: each channel is written, in
    // order, the deliveries whose audience it is in.
    void deliver(const std::vector<delivery_batch::delivery>& deliveries);

    // Publisher events on their way (delivery-batch.h). On the loop thread
    // of `from`'s server the event joins that server's batch, which is
    // delivered right after the read that brought it (or at once when it
    // is full); on any other thread it is delivered at once. A batch still
    // waiting when its server's loop stops is delivered by the destructor,
    // once the loops have ended. The batches: each on its server's loop
    // thread only (the destructor's, after the loops).
    void queue_delivery(publisher_socket from, const std::string& text,
                        delivery_batch::audience to);
    void flush_deliveries(publisher_socket from);

    // Interval callbacks; loop thread only.
    void is_changed_poller(unsigned long timer_id);
    void edit_mode_poller(unsigned long timer_id);
    void reload_notice_tick(unsigned long timer_id);

    std::shared_ptr<event_server> maep_server;
    std::shared_ptr<event_server> alarm_server;
    std::shared_ptr<event_server> mgr_api_server;
    unpack_setting_t client_unpack_setting;
    unpack_setting_t alarm_unpack_setting;
    std::thread alarm_thread;

    // One armed interval, in arming order.
    struct armed_interval {
        unsigned long id;
        int interval_ms;
    };
    // The intervals armed so far, oldest first. Any thread.
    std::vector<armed_interval> armed_intervals() const;
    // Poller workers of this instance still running. Any thread.
    int running_workers() const { return life_->workers.load(); }

    // How long the destructor waits for running poller workers. A worker is
    // blocked in one management API call, which the device's client does not
    // bound for us: the wait covers a call that our client gives up after
    // its 5 s default, and a second more for the delivery walk. A worker
    // still running then is left behind (see `lifetime`) with an error
    // line. Set it before the destructor runs; read by the destructor only.
    static constexpr std::chrono::milliseconds kWorkerWaitBound{6000};
    std::chrono::milliseconds worker_wait_bound = kWorkerWaitBound;

    // Number of channels in the registry, for the pollers. Counted under
    // channels_mutex, so it is right whoever changed the registry (the host
    // may call the inline registry operations itself); when the lock is
    // busy, the count taken the last time it was free, so that a tick on the
    // loop thread never waits on the registry. Any thread outside a walk.
    size_t channel_count();

    // Teardown guard shared by the instance, every interval callback and
    // every poller worker. A callback or a worker's delivery enters the
    // instance only through an `entry` (below): it counts itself in `inside`
    // and then checks `alive`. The destructor clears `alive` and waits until `inside`
    // is 0, so once it goes on no callback or worker can reach the instance
    // again. No lock is held while a callback runs: a callback never waits
    // for another one, whatever that one waits for (a worker's delivery
    // waits for channels_mutex; the watchdog keep-alive must not wait behind
    // it). The destructor also removes the timers it armed and waits
    // (at most `worker_wait_bound`) until `workers` drops to 0,
    // so that no worker is left inside the library's code; a worker that
    // outlives that bound only finds `alive` cleared and ends. Any thread.
    struct lifetime {
        std::atomic<bool> alive{true};
        std::atomic<int> inside{0};  // callbacks and deliveries in the instance now
        // Running poller workers: raised by a tick, lowered by the worker.
        std::atomic<int> workers{0};
        // `mutex` only pairs with `changed` (and guards `intervals`); it is
        // never held while a callback or a delivery runs.
        cp::mutex mutex;
        std::condition_variable changed;  // signalled when inside or workers drop
        std::vector<armed_interval> intervals GUARDED_BY(mutex);

        void notify() EXCLUDES(mutex) {
            { cp::lock_guard lock(mutex); }
            changed.notify_all();
        }
    };
    // One entry into the instance: true while the instance is alive, and
    // counted in `inside` until the entry ends.
    class entry {
      public:
        explicit entry(lifetime& life) : life_(life) {
            life_.inside.fetch_add(1);
            alive_ = life_.alive.load();
        }
        ~entry() {
            life_.inside.fetch_sub(1);
            // While `alive` holds nobody waits; once it is cleared the
            // destructor may be waiting for this very entry.
            if (!life_.alive.load()) life_.notify();
        }
        entry(const entry&) = delete;
        entry& operator=(const entry&) = delete;
        explicit operator bool() const { return alive_; }

      private:
        lifetime& life_;
        bool alive_ = false;
    };

    // State of one poller (defined with the pollers).
    struct poller;

  private:
    // Poller cycles: the tick and its worker, shared by both pollers.
    void poller_tick(poller& p);
    static void poller_worker(config_plugin* self, std::shared_ptr<lifetime> life, poller* p);

    std::shared_ptr<lifetime> life_;
    std::atomic<size_t> last_channel_count_{0};  // see channel_count()
    delivery_batch batches_[kPublisherSockets];  // see queue_delivery()
    log_throttle splitting_faults_[kPublisherSockets] = {
        log_throttle(std::chrono::seconds(1)), log_throttle(std::chrono::seconds(1)),
        log_throttle(std::chrono::seconds(1))};  // see splitting_fault()
    // The lines of admissible()'s drops, which any thread may make.
    cp::mutex texts_dropped_mutex_;
    log_throttle texts_dropped_lines_[kPublisherSockets] GUARDED_BY(texts_dropped_mutex_) = {
        log_throttle(std::chrono::seconds(1)), log_throttle(std::chrono::seconds(1)),
        log_throttle(std::chrono::seconds(1))};
};

// Watchdog keep-alive; interval callback on the loop thread.
void watchdog_tick(unsigned long timer_id);

// The moment of a pending system reload, seconds since the epoch; 0: none.
// Written by the alarm message handler, read by the reload notice and
// subscribe. Any thread.
extern std::atomic<int64_t> reload_deadline;

// Whole seconds since the epoch on the system clock (fraction dropped).
int64_t reload_clock_now();
int64_t reload_clock_seconds(std::chrono::system_clock::time_point t);
// True when |reload_deadline - now| <= 59.
bool reload_notice_due(int64_t now);
// The reload notice text for `now` (call only when reload_notice_due(now)).
std::string make_reload_notice(int64_t now);
// The notice for `now` when it is due, from one reading of reload_deadline;
// what the tick and subscribe send. Any thread.
std::optional<std::string> reload_notice_if_due(int64_t now);

extern "C" {
iplugin* load();
void unload(iplugin* plugin);
}
