// A device root so long that the socket paths under it do not fit a UNIX
// socket address: every socket refuses with an error line instead of
// working on a cut path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "alarm-handler.h"
#include "config-plugin.h"
#include "device_paths.h"
#include "hv/EventLoopThread.h"
#include "test_support.h"

namespace {

using testsupport::LogCapture;

class LongRoot : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Nothing has resolved a device path yet in this binary: the root
        // is read at the first call.
        const std::string root = testsupport::root() + "/" + std::string(100, 'r');
        std::filesystem::create_directories(root + "/var/sockets");
        setenv("CONFIG_PLUGIN_ROOT", root.c_str(), 1);
        ASSERT_EQ(devpaths::root(), root);
    }
};

TEST_F(LongRoot, BridgeRefusesAPathThatDoesNotFit) {
    LogCapture log;
    send_message_to_config_plugin("text");
    EXPECT_EQ(config_plugin_socket, -1);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "alarm-handler: socket path too long"), 2u)
        << "one error line and its debug line";
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "error trying to connect"), 0u);
}

TEST_F(LongRoot, PublisherServersAreNotCreated) {
    hv::EventLoopThread host;
    host.start(true);
    LogCapture log;
    {
        config_plugin plugin;
        plugin.event_loop = host.loop();
        plugin.init_subscriber(host.loop());
        EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "server socket creation error"));
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, "socket path too long"), 2u);
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, "publisher started"), 0u);
    }
    host.stop(true);
}

}  // namespace
