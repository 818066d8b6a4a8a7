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
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "hv/Buffer.h"
#include "hv/hloop.h"
#include "iplugin.h"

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

    // Subscriptions. Host's request thread.
    nlohmann::json subscribe(const std::shared_ptr<hv::SocketChannel>& channel,
                             nlohmann::json& request);
    nlohmann::json unsubscribe(const std::shared_ptr<hv::SocketChannel>& channel);

    // Writes one event text (a JSON string value) and the client delimiter
    // to `channel` in one write. Any thread.
    void send_to_channel(const std::shared_ptr<hv::SocketChannel>& channel,
                         nlohmann::json message);

    // Publisher servers. init() only.
    void init_subscriber(const std::shared_ptr<hv::EventLoop>& loop);
    void init_unpack_settings_vorn();

    // Publisher message handlers; each on its own server's thread.
    void on_maep_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);
    void on_alarm_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);
    void on_mgr_api_message(const std::shared_ptr<hv::SocketChannel>& publisher, HBuf* buf);

    // Delivery walks; any thread outside a walk.
    void deliver_to_all(const std::string& text);
    void deliver_to_sid(const std::string& text, int sid);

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

private:
    struct lifetime;  // teardown guard for intervals and poller workers
    std::shared_ptr<lifetime> life_;
};

// Watchdog keep-alive; interval callback on the loop thread.
void watchdog_tick(unsigned long timer_id);

// The moment of a pending system reload, seconds since the epoch; 0: none.
// Written by the alarm message handler, read by the reload notice and
// subscribe. Any thread.
extern std::atomic<int64_t> reload_deadline;

// Whole seconds since the epoch on the system clock.
int64_t reload_clock_now();
// True when |reload_deadline - now| <= 59.
bool reload_notice_due(int64_t now);
// The reload notice text for `now` (call only when reload_notice_due(now)).
std::string make_reload_notice(int64_t now);

extern "C" {
iplugin* load();
void unload(iplugin* plugin);
}
