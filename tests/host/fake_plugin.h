#pragma once
// A plug-in for the host's tests. Methods:
//   session.login   {"data":{"sid": args.sid or 100, "user": args.username}};
//                   args.fail: an error answer; args.ms: after sleeping that long
//   session.logout  records args.user (see logouts()), answers {"data":{}}
//   subscribe       registers the channel, answers {"sub_id":..,"user":args.user}
//   unsubscribe     removes it
//   slow            sleeps args.ms, answers {"data":{"n": args.n}}
//   echo / others   answers {"data": request}
// emit(text) writes an event to every registered channel, as the plug-in does.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client_stream.h"
#include "iplugin.h"

class fake_plugin : public iplugin {
  public:
    nlohmann::json execute(portal::tcp_server*, const std::shared_ptr<hv::SocketChannel>& channel,
                           nlohmann::json& request) override {
        ++calls;
        if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
            return json_error("req.method not found");
        const std::string m = request["method"];
        const nlohmann::json args = request.value("args", nlohmann::json::object());
        if (m == "session.login") {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
            if (args.value("fail", false))
                return nlohmann::json{{"error", {{"code", 401}, {"message", "refused"}}}};
            return nlohmann::json{
                {"data", {{"sid", args.value("sid", 100)}, {"user", args.value("username", "")}}}};
        }
        if (m == "session.logout") {
            std::lock_guard<std::mutex> lock(logouts_mutex_);
            logouts_.push_back(args.value("user", nlohmann::json()));
            return nlohmann::json{{"data", nlohmann::json::object()}};
        }
        if (m == "subscribe") {
            add_channel(channel);
            return nlohmann::json{{"sub_id", request.value("sub_id", 0)},
                                  {"user", args.value("user", nlohmann::json())}};
        }
        if (m == "unsubscribe") {
            remove_channel(channel);
            return nlohmann::json{{"data", nlohmann::json::object()}};
        }
        if (m == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
            return nlohmann::json{{"data", {{"n", args.value("n", 0)}}}};
        }
        return nlohmann::json{{"data", request}};
    }

    void emit(const std::string& text) {
        const std::string delimited =
            text + std::string(client_stream::kDelimiter, client_stream::kDelimiterSize);
        foreach_channel(
            [&](const std::shared_ptr<hv::SocketChannel>& ch) { ch->write(delimited); });
    }

    // The args.user of every session.logout so far.
    std::vector<nlohmann::json> logouts() {
        std::lock_guard<std::mutex> lock(logouts_mutex_);
        return logouts_;
    }

    size_t channel_count() {
        std::lock_guard<std::mutex> lock(channels_mutex);
        return channels.size();
    }

    std::atomic<int> calls{0};

  private:
    std::mutex logouts_mutex_;
    std::vector<nlohmann::json> logouts_;
};
