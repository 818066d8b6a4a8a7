// A minimal plug-in built against the installed interface.
#include "iplugin.h"

namespace {
class hello_plugin : public iplugin {
  public:
    nlohmann::json execute(portal::tcp_server*, const std::shared_ptr<hv::SocketChannel>&,
                           nlohmann::json& request) override {
        const std::string method = request.value("method", "");
        WEB_LOG_DEBUG("hello_plugin: method %s", method.c_str());
        if (method.empty()) return json_error("no method");
        size_t channels_now = 0;
        {
            std::lock_guard<std::mutex> lock(channels_mutex);
            channels_now = channels.size();
        }
        return nlohmann::json{{"hello", method}, {"channels", channels_now}};
    }
};
}  // namespace

extern "C" iplugin* load() {
    // Allocated here and deleted in unload, so both ends of the object's life stay inside this
    // library.
    return new hello_plugin;
}
extern "C" void unload(iplugin* plugin) {
    delete plugin;
}
