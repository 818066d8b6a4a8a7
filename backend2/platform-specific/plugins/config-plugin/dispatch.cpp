// Request dispatch: the subscription methods are handled here, every other
// method goes unchanged to the management API.

#include "config-plugin.h"
#include "mgr_api2.h"

nlohmann::json config_plugin::execute(portal::tcp_server* /*server*/,
                                      const std::shared_ptr<hv::SocketChannel>& channel,
                                      nlohmann::json& request) {
    if (!request.is_object()) return json_error("req.method not found");
    const auto it = request.find("method");
    if (it == request.end()) return json_error("req.method not found");
    if (!it->is_string()) return json_error("req.method is not string");

    const std::string& method = it->get_ref<const std::string&>();
    if (method == "subscribe") return subscribe(channel, request);
    if (method == "unsubscribe") return unsubscribe(channel);

    nlohmann::json answer;  // null until the call fills it
    if (!mgrapi2_rpc_query(request, answer)) WEB_LOG_ERROR("error execution request");
    // Only the log line tolerates text that is not valid UTF-8 (shown with
    // U+FFFD); the answer itself goes back to the host as it is.
    const std::string shown = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    WEB_LOG_DEBUG("answer: %s", shown.c_str());
    return answer;
}
