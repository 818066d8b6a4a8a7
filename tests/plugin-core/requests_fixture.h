#pragma once
// The request tests' fixture: a plug-in whose management API calls go to a
// recording fake. Include it in one source file of a test binary only: it
// defines the fake mgrapi2_rpc_query that replaces libmgr-api2's there.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "config-plugin.h"
#include "lsyslog.h"
#include "test_support.h"

namespace coretest {
struct fake_api {
    std::mutex mutex;
    std::vector<nlohmann::json> requests;
    bool result = true;
    bool fill = true;
    nlohmann::json answer = {{"data", {{"ok", true}}}};
};
inline fake_api g_api;
}  // namespace coretest

// Replaces the management API client of libmgr-api2 in this test binary.
extern "C" bool mgrapi2_rpc_query(nlohmann::json& request, nlohmann::json& answer) {
    coretest::fake_api& api = coretest::g_api;
    std::lock_guard<std::mutex> lock(api.mutex);
    api.requests.push_back(request);
    if (api.fill) answer = api.answer;
    return api.result;
}

namespace coretest {

class Plugin : public ::testing::Test {
  protected:
    using json = nlohmann::json;
    void SetUp() override {
        SYSLOG_set_level(7);
        plugin.init_unpack_settings_client();
        std::lock_guard<std::mutex> lock(g_api.mutex);
        g_api.requests.clear();
        g_api.result = true;
        g_api.fill = true;
        g_api.answer = {{"data", {{"ok", true}}}};
    }
    void TearDown() override { reload_deadline.store(0); }

    std::vector<json> forwarded() {
        std::lock_guard<std::mutex> lock(g_api.mutex);
        return g_api.requests;
    }
    static int sid_of(const std::shared_ptr<hv::SocketChannel>& ch) {
        auto ctx = ch->getContextPtr<subscriberContext>();
        return ctx ? ctx->sid : -1000;
    }

    config_plugin plugin;
    testsupport::LogCapture log;
};

}  // namespace coretest
