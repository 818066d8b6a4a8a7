#pragma once
// The plug-in contract as a host compiles it from the contract alone: the
// virtual slots in their order, the three fields, and the inline registry
// operations with nothing else. It is written apart from the plug-in's own
// header on purpose: a host built from it calls these copies of
// add_channel and remove_channel, never the plug-in's, so the plug-in may
// rely on nothing that only its own copies would do.
//
// Thread rules: as the plug-in's header (channels: guarded by
// channels_mutex).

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
class tcp_server;
}

class iplugin {
  public:
    virtual nlohmann::json execute(portal::tcp_server*, const std::shared_ptr<hv::SocketChannel>&,
                                   nlohmann::json&) = 0;
    virtual void register_interval(std::function<void(unsigned long)>, int) {}
    virtual ~iplugin() = default;
    virtual bool init(const std::shared_ptr<hv::EventLoop>& loop) {
        event_loop = loop;
        return true;
    }
    virtual void after_loop_start_clbck() {}
    virtual nlohmann::json json_error(std::string) { return nullptr; }
    virtual nlohmann::json json_error(const char*) { return nullptr; }

    void add_channel(const std::shared_ptr<hv::SocketChannel>& ch) {
        std::lock_guard<std::mutex> guard(channels_mutex);
        channels[static_cast<int>(ch->id())] = ch;
        WEB_LOG_DEBUG("iplugin: number of opened channels are: %zu", channels.size());
    }
    void remove_channel(const std::shared_ptr<hv::SocketChannel>& ch) {
        std::lock_guard<std::mutex> guard(channels_mutex);
        channels.erase(static_cast<int>(ch->id()));
        WEB_LOG_DEBUG("iplugin: number of opened channels are: %zu", channels.size());
    }
    void foreach_channel(std::function<void(const std::shared_ptr<hv::SocketChannel>&)> fn) {
        std::lock_guard<std::mutex> guard(channels_mutex);
        for (const auto& kv : channels) fn(kv.second);
    }

    std::shared_ptr<hv::EventLoop> event_loop;
    std::map<int, std::shared_ptr<hv::SocketChannel>> channels;
    std::mutex channels_mutex;
};
