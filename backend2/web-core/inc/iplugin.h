#pragma once
// The contract between the web-configuration daemon (the host) and a
// plug-in library. The host and every plug-in compile this header alike:
// the order of the fields and of the virtual operations is fixed.
//
// Thread rules:
//   - channels: guarded by channels_mutex;
//   - add_channel, remove_channel, foreach_channel: any thread, but never
//     from inside a foreach_channel walk (the lock is not recursive);
//   - register_interval: any thread, after init(); the timer fires on the
//     event loop thread only;
//   - event_loop: set once by init(), then read-only.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "hv/Channel.h"
#include "hv/EventLoop.h"
#include "web_log.h"

namespace portal {
class tcp_server;  // the host's server; opaque to plug-ins
}

class iplugin {
  public:
    // Slot 0: answers one client request.
    virtual nlohmann::json execute(portal::tcp_server* server,
                                   const std::shared_ptr<hv::SocketChannel>& channel,
                                   nlohmann::json& request) = 0;

    // Slot 1: arms a repeating timer on event_loop; `callback` gets the
    // timer id at every expiry. The id is not kept: intervals run for as long
    // as the loop runs.
    virtual void register_interval(std::function<void(unsigned long)> callback, int interval_ms) {
        // Any thread: the id is taken here, the timer armed on the loop.
        event_loop->setInterval(
            interval_ms, [callback = std::move(callback)](hv::TimerID tid) { callback(tid); });
    }

    // Slots 2 and 3: complete and deleting destructor.
    virtual ~iplugin() = default;

    // Slot 4: called once by the host with its event loop.
    virtual bool init(const std::shared_ptr<hv::EventLoop>& loop) {
        event_loop = loop;
        return true;
    }

    // Slot 5: called once the host's event loop runs.
    virtual void after_loop_start_clbck() {}

    // Slots 6 and 7: the common error reply {"error":{"code":1,"message":...}}.
    virtual nlohmann::json json_error(std::string message) {
        return nlohmann::json{{"error", {{"code", 1}, {"message", std::move(message)}}}};
    }
    virtual nlohmann::json json_error(const char* message) {
        return json_error(std::string(message ? message : ""));
    }

    // Registry key of a channel: its connection id as a signed 32-bit int.
    static int channel_key(const hv::SocketChannel& channel) {
        // id() only reads; some event libraries do not declare it const.
        return static_cast<int>(const_cast<hv::SocketChannel&>(channel).id());
    }

    void add_channel(const std::shared_ptr<hv::SocketChannel>& channel) {
        std::lock_guard<std::mutex> lock(channels_mutex);
        channels[channel_key(*channel)] = channel;
        WEB_LOG_DEBUG("iplugin: number of opened channels are: %zu", channels.size());
    }

    void remove_channel(const std::shared_ptr<hv::SocketChannel>& channel) {
        std::lock_guard<std::mutex> lock(channels_mutex);
        channels.erase(channel_key(*channel));
        WEB_LOG_DEBUG("iplugin: number of opened channels are: %zu", channels.size());
    }

    // Calls fn for every registered channel in ascending key order, holding
    // channels_mutex for the whole walk (released also when fn throws).
    void foreach_channel(std::function<void(const std::shared_ptr<hv::SocketChannel>&)> fn) {
        std::lock_guard<std::mutex> lock(channels_mutex);
        for (const auto& entry : channels) fn(entry.second);
    }

    std::shared_ptr<hv::EventLoop> event_loop;
    std::map<int, std::shared_ptr<hv::SocketChannel>> channels;  // guarded by channels_mutex
    std::mutex channels_mutex;
};
