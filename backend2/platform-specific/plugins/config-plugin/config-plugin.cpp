// config_plugin: entry points, start-up, teardown, intervals and the
// watchdog keep-alive.

#include "config-plugin.h"

#include <future>

#include "alarm-handler.h"
#include "kvn-event-handler.h"
#include "supervision.h"

namespace {

// The supervisor's watchdog records; their content belongs to the
// supervision routines. Touched once by init() and then on the loop thread.
sv_timeout_t watchdog_timeout;
sv_timeout_t watchdog_shift;

constexpr const char* kReadyEvent = "/webconfigd_ready";
constexpr int kWatchdogIntervalMs = 10000;
constexpr int kIsChangedIntervalMs = 2000;
constexpr int kEditModeIntervalMs = 5000;

}  // namespace

void watchdog_tick(unsigned long /*timer_id*/) {
    // Fire and forget: the supervision library reports its own failures.
    (void)send_and_shift_timeout(&watchdog_timeout, &watchdog_shift, 1);
}

config_plugin::config_plugin() : life_(std::make_shared<lifetime>()) {}

config_plugin::~config_plugin() {
    // Close the guard first: from here on no interval callback and no
    // poller delivery reaches this instance. Those already inside end soon
    // (a tick, or one registry walk); a worker's management API call may
    // take longer, so the wait for workers is bounded.
    std::vector<armed_interval> intervals;
    {
        cp::unique_lock lock(life_->mutex);
        life_->alive.store(false);
        intervals.swap(life_->intervals);
        // The conditions read atomics only: no lock rule for the predicates.
        life_->changed.wait(lock.native(), [this] { return life_->inside.load() == 0; });
        if (!life_->changed.wait_for(lock.native(), worker_wait_bound,
                                     [this] { return life_->workers.load() == 0; }))
            WEB_LOG_ERROR("teardown: a poller worker still runs, leaving it behind");
    }
    if (event_loop && !intervals.empty()) {
        // A task runs on its loop only while that loop exists; a shared
        // reference here would keep a loop that never runs alive for ever.
        hv::EventLoop* loop = event_loop.get();
        auto removed = std::make_shared<std::promise<void>>();
        event_loop->runInLoop([loop, intervals, removed]() {
            for (const auto& t : intervals) loop->killTimer(t.id);
            removed->set_value();
        });
        // Until that task is over (bounded): a host that stops its loop right
        // after the unload would stop it under the task, and libhv's stop
        // clears the loop pointer that killTimer reads (a crash under TSan).
        if (event_loop->isRunning()) (void)removed->get_future().wait_for(std::chrono::seconds(2));
    }

    if (maep_server) maep_server->stop(true);
    if (alarm_server) alarm_server->stop(true);
    if (mgr_api_server) mgr_api_server->stop(true);
    // A batch whose delivery was still queued on its server's loop when the
    // loop stopped would never be delivered: with the loops ended, nothing
    // else touches the batches.
    for (int from = 0; from < kPublisherSockets; ++from) {
        if (batches_[from].empty()) continue;
        WEB_LOG_DEBUG("teardown: delivering what the %s had waiting", kPublisherSocketNames[from]);
        deliver(batches_[from].take());
    }
    stop_alarm_handler_server();
    if (alarm_thread.joinable()) alarm_thread.join();
    mgr_api_server.reset();
    alarm_server.reset();
    maep_server.reset();
    // The iplugin part goes next: the registry, then the loop reference.
}

bool config_plugin::init(const std::shared_ptr<hv::EventLoop>& loop) {
    iplugin::init(loop);
    // Raised for every bridge started: an earlier instance in this process
    // has cleared it when it stopped its own.
    alarm_handler_running.store(true);
    alarm_thread = std::thread(alarm_handler_server);
    init_subscriber(loop);
    WEB_LOG_DEBUG("fire event %s", kReadyEvent);
    global_event_fire(kReadyEvent);
    send_signal_live(1, 1);
    set_timeout(&watchdog_timeout);
    register_interval(watchdog_tick, kWatchdogIntervalMs);
    register_interval([this](unsigned long id) { is_changed_poller(id); }, kIsChangedIntervalMs);
    register_interval([this](unsigned long id) { edit_mode_poller(id); }, kEditModeIntervalMs);
    return true;
}

void config_plugin::after_loop_start_clbck() {}

void config_plugin::register_interval(std::function<void(unsigned long)> callback,
                                      int interval_ms) {
    std::shared_ptr<lifetime> life = life_;
    auto guarded = [life, callback = std::move(callback)](hv::TimerID tid) {
        if (const entry in{*life}) callback(static_cast<unsigned long>(tid));
    };
    // setInterval takes the id on the calling thread and arms the timer on
    // the loop thread (both event libraries). The record is for teardown.
    const hv::TimerID id = event_loop->setInterval(interval_ms, std::move(guarded));
    cp::lock_guard lock(life_->mutex);
    life_->intervals.push_back(armed_interval{static_cast<unsigned long>(id), interval_ms});
}

size_t config_plugin::channel_count() {
    std::unique_lock<std::mutex> lock(channels_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return last_channel_count_.load();
    const size_t n = channels.size();
    last_channel_count_.store(n);
    return n;
}

std::vector<config_plugin::armed_interval> config_plugin::armed_intervals() const {
    cp::lock_guard lock(life_->mutex);
    return life_->intervals;
}

extern "C" {

iplugin* load() {
    WEB_LOG_DEBUG("loading plugin instance");
    return new config_plugin();
}

void unload(iplugin* plugin) {
    WEB_LOG_DEBUG("removing plugin instance");
    delete plugin;
}
}
