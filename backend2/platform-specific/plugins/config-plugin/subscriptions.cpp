// Subscriptions: a subscribed client channel is in the registry and carries
// its user's session id in its context slot.

#include <cstdint>

#include "config-plugin.h"
#include "kvn_helpers.h"

nlohmann::json config_plugin::subscribe(const std::shared_ptr<hv::SocketChannel>& channel,
                                        nlohmann::json& request) {
    nlohmann::json errors = nlohmann::json::object();
    const nlohmann::json spec = {{"args.user.sid", 0}, {"sub_id", 0}};
    if (!check_contains(request, errors, spec)) return errors;

    const nlohmann::json& sid = request.at("args").at("user").at("sid");
    if (!sid.is_number()) return json_error("args.user.sid is not a number");

    auto context = std::make_shared<subscriberContext>();
    context->sid = static_cast<int32_t>(sid.get<int64_t>());
    {
        // A walk that routes by session id may be reading the context of an
        // already registered channel right now.
        std::lock_guard<std::mutex> lock(channels_mutex);
        channel->setContextPtr(context);
    }
    add_channel(channel);

    const int64_t now = reload_clock_now();
    if (const auto notice = reload_notice_if_due(now)) send_to_channel(channel, *notice);

    return nlohmann::json{{"sub_id", request.at("sub_id")}};
}

nlohmann::json config_plugin::unsubscribe(const std::shared_ptr<hv::SocketChannel>& channel) {
    remove_channel(channel);
    nlohmann::json reply = nlohmann::json::object();
    rpc_generic_success(reply);
    return reply;
}
