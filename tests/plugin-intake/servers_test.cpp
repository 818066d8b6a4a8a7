// The three publisher servers: greeting, splitting, start-up and its
// failures, and a second instance after the first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alarm-handler.h"
#include "intake_support.h"
#include "kvn-event-handler.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using intake::errors;
using intake::IntakeTest;
using intake::Publisher;
using testsupport::LogCapture;

// Order matters to no test, but TearDown of StartUp also clears these paths, so a socket added to
// the loops is cleaned up as well.
const char* const kPaths[] = {devpaths::kAlarmSocket, devpaths::kMaepSocket,
                              devpaths::kMgrApiWsSocket};

// Recognises the notice by its interval alone: another timer of 10000 ms would be counted too.
size_t reload_notices_armed(const config_plugin& plugin) {
    size_t n = 0;
    for (const auto& t : plugin.armed_intervals()) n += t.interval_ms == 10000;
    return n;
}

TEST_F(IntakeTest, EveryPublisherIsGreetedWithExactlyFourBytes) {
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        LogCapture log;
        Publisher p(path);
        ASSERT_TRUE(p.connected());
        EXPECT_EQ(p.greeting(), "1234");
        // The publisher writes something; by the time the server has
        // handled it, anything more it had for us would have been sent.
        const std::string path_name(path);
        ASSERT_TRUE(p.send(path_name == devpaths::kAlarmSocket  ? std::string(1, '\0')
                           : path_name == devpaths::kMaepSocket ? intake::maep_message(4858)
                                                                : std::string("x")));
        ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "got message "));
        EXPECT_TRUE(intake::nothing_to_read(p.fd(), std::chrono::milliseconds(50)));
        p.close();
        EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "publisher disconnected"));
        const auto lines = log.lines();
        size_t connected = 0, disconnected = 0, order_ok = 1;
        for (const auto& l : lines) {
            if (l.sink != LogCapture::Line::kLogger) continue;
            if (l.text.find("publisher connected") != std::string::npos) ++connected;
            if (l.text.find("publisher disconnected") != std::string::npos) {
                if (connected == 0) order_ok = 0;
                ++disconnected;
            }
        }
        EXPECT_EQ(connected, 1u);
        EXPECT_EQ(disconnected, 1u);
        EXPECT_EQ(order_ok, 1u);
    }
}

TEST_F(IntakeTest, AlarmSocketCutsTheStreamAtEachNul) {
    auto& s = subscribe(101, 1);
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    LogCapture log;

    // Two messages in one write.
    ASSERT_TRUE(alarm.send(std::string("{\"a\":1}\0{\"b\":2}\0", 16)));
    // The 16 bytes are 7 of text and a NUL, twice. The length is passed because a string built
    // from the bare literal would end at the first NUL. The NULs are not part of the frames.
    EXPECT_EQ(s.read_frames(2), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    // One message in two writes: delivered once, whole.
    ASSERT_TRUE(alarm.send("{\"c\":"));
    // These 5 bytes hold no NUL, so the server has to keep them until the rest arrives.
    EXPECT_TRUE(intake::nothing_to_read(s.peer(), std::chrono::milliseconds(50)));
    ASSERT_TRUE(alarm.send(std::string("3}\0", 3)));
    EXPECT_EQ(s.read_frames(1), (std::vector<std::string>{"{\"c\":3}"}));
    // A lone NUL is a message of one byte: an empty text, not delivered.
    ASSERT_TRUE(alarm.send(std::string(1, '\0')));
    EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "got message via vorn:  ["));
    ASSERT_TRUE(alarm.send(std::string("{\"d\":4}\0", 8)));
    // Had the empty text been delivered, its frame would come ahead of this one.
    EXPECT_EQ(s.read_frames(1), (std::vector<std::string>{"{\"d\":4}"}));
}

TEST_F(IntakeTest, OversizedAlarmMessageClosesOnlyItsPublisher) {
    auto& s = subscribe(111, 1);
    Publisher big(devpaths::kAlarmSocket);
    // Connected before the overflow, so its later message shows that a connection already open
    // outlives the closing of another.
    Publisher other(devpaths::kAlarmSocket);
    ASSERT_EQ(big.greeting(), "1234");
    ASSERT_EQ(other.greeting(), "1234");
    LogCapture log;

    // 2,097,152 bytes with the NUL is the largest message; one more is too
    // many. The largest goes through first.
    std::string largest(2097151, ' ');
    // A digit followed by spaces is still valid JSON, which pads the text to any size. 2,097,151
    // bytes and the NUL make exactly 2,097,152.
    largest.front() = '1';
    ASSERT_TRUE(big.send(largest + std::string(1, '\0')));
    const auto got = s.read_frames(1, std::chrono::seconds(10));
    // Stops here when nothing came, since the next line reads got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), largest.size());

    // With its NUL this makes 2,097,153 bytes, one over the limit.
    std::string too_long(2097152, ' ');
    too_long.front() = '2';
    // The server may close before it has read everything: a failed send
    // is fine here.
    (void)big.send(too_long + std::string(1, '\0'));
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_TRUE(log.wait_for(LogCapture::Line::kLogger, "publisher disconnected"));

    ASSERT_TRUE(other.send(std::string("{\"still\":true}\0", 15)));
    EXPECT_EQ(s.read_frames(1), (std::vector<std::string>{"{\"still\":true}"}));
}

TEST_F(IntakeTest, StartUpArmsTheReloadNoticeOnce) {
    EXPECT_EQ(reload_notices_armed(*plugin_), 1u);
    EXPECT_EQ(plugin_->client_unpack_setting.mode, UNPACK_BY_DELIMITER);
    EXPECT_EQ(plugin_->client_unpack_setting.package_max_length, 2097152u);
    EXPECT_EQ(plugin_->client_unpack_setting.delimiter_bytes, 4);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(plugin_->client_unpack_setting.delimiter), 4),
        std::string("\x05\x07\x07\x05", 4));
    EXPECT_EQ(plugin_->alarm_unpack_setting.mode, UNPACK_BY_DELIMITER);
    EXPECT_EQ(plugin_->alarm_unpack_setting.package_max_length, 2097152u);
    EXPECT_EQ(plugin_->alarm_unpack_setting.delimiter[0], 0);
    EXPECT_EQ(plugin_->alarm_unpack_setting.delimiter_bytes, 1);
}

TEST_F(IntakeTest, NewInstanceAfterAnEarlierOneServesTheSocketsAgain) {
    plugin_.reset();
    // The socket files outlive the instance. The next one has to remove them before it binds, as
    // bind fails on an existing path.
    for (const char* path : kPaths) EXPECT_TRUE(fs::exists(devpaths::resolve(path))) << path;
    start_plugin();
    // Subscribes after the restart, because the earlier instance is gone.
    auto& s = subscribe(131, 1);
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        Publisher p(path);
        EXPECT_EQ(p.greeting(), "1234");
    }
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_EQ(alarm.greeting(), "1234");
    ASSERT_TRUE(alarm.send(std::string("{}\0", 3)));
    EXPECT_EQ(s.read_frames(1), (std::vector<std::string>{"{}"}));
}

// Start-up in a device root prepared to make some socket fail.
class StartUp : public ::testing::Test {
  protected:
    void TearDown() override {
        // The plug-in goes first, while its socket files are still there. Removal takes an error
        // code so that it does not throw, and handles the directory one test puts at a socket
        // path. The sockets directory is then made again for the tests that follow.
        plugin_.reset();
        std::error_code ec;
        for (const char* path : kPaths) fs::remove_all(devpaths::resolve(path), ec);
        fs::create_directories(devpaths::resolve(devpaths::kSocketsDir));
    }
    // Called by each test once its paths are prepared, not from SetUp. The loop is set before
    // init_subscriber runs.
    void start() {
        plugin_ = std::make_unique<config_plugin>();
        plugin_->event_loop = host_.loop();
        plugin_->init_subscriber(host_.loop());
    }
    // Declared before plugin_, so it is destroyed after it: the plug-in never outlives its loop.
    intake::HostLoop host_;
    std::unique_ptr<config_plugin> plugin_;
};

TEST_F(StartUp, StaleFilesAtThePathsAreRemovedFirst) {
    for (const char* path : kPaths) std::ofstream(devpaths::resolve(path)) << "stale";
    LogCapture log;
    start();
    // Counted without waiting: the line is logged before start() returns, once for all three
    // servers.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "publisher started"), 1u);
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        Publisher p(path);
        EXPECT_EQ(p.greeting(), "1234");
    }
}

TEST_F(StartUp, MissingSocketDirectoryServesNothing) {
    fs::remove_all(devpaths::resolve(devpaths::kSocketsDir));
    LogCapture log;
    start();
    // No socket can be created here, yet one error is logged: start-up stops at the first failure.
    EXPECT_EQ(errors(log, "server socket creation error"), 1u);
    // The mgr api text contains the shorter one above, so this zero shows that the error came from
    // another server.
    EXPECT_EQ(errors(log, "mgr api server socket creation error"), 0u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "publisher started"), 0u);
    EXPECT_EQ(reload_notices_armed(*plugin_), 0u);
    // The client delimiter setting is in place all the same.
    EXPECT_EQ(plugin_->client_unpack_setting.delimiter_bytes, 4);
    // The server objects exist even though start-up failed.
    EXPECT_TRUE(plugin_->maep_server && plugin_->alarm_server && plugin_->mgr_api_server);
}

TEST_F(StartUp, OnlyTheMgrApiSocketFailingServesNoPublisher) {
    // A directory that is not empty cannot be removed, and nothing can be
    // bound over it.
    const std::string blocked = devpaths::resolve(devpaths::kMgrApiWsSocket);
    fs::create_directories(blocked + "/keep");
    LogCapture log;
    start();
    EXPECT_EQ(errors(log, "mgr api server socket creation error"), 1u);
    // No other creation error (this one contains the other's text).
    EXPECT_EQ(errors(log, "server socket creation error"), 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "publisher started"), 0u);
    EXPECT_EQ(reload_notices_armed(*plugin_), 0u);
    // The alarm and maep sockets exist, but nobody accepts on them.
    for (const char* path : {devpaths::kAlarmSocket, devpaths::kMaepSocket}) {
        SCOPED_TRACE(path);
        Publisher p(path);
        // The kernel completes a connect on a listening socket before anyone accepts it, so the
        // missing greeting is the real sign.
        EXPECT_TRUE(p.connected());
        EXPECT_TRUE(intake::nothing_to_read(p.fd(), std::chrono::milliseconds(200)));
    }
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "publisher connected"), 0u);
}

TEST_F(StartUp, PathTooLongForASocketIsAnError) {
    // A bare server is enough: the path is checked without a plug-in or a loop.
    event_server server;
    LogCapture log;
    EXPECT_FALSE(
        server.create_uds_socket(devpaths::resolve("/var/sockets/") + std::string(120, 'x')));
    EXPECT_EQ(errors(log, "socket path too long"), 1u);
    // 107 bytes still fit.
    const std::string dir = devpaths::resolve("/var/sockets/");
    // A long device root leaves no room for the case, which is then skipped. With a 40-byte
    // directory, 67 letters make the 107.
    if (dir.size() < 100) {
        const std::string fits = dir + std::string(107 - dir.size(), 'y');
        event_server ok;
        EXPECT_TRUE(ok.create_uds_socket(fits));
        // TearDown clears the kPaths entries, not this file.
        fs::remove(fits);
    }
}

}  // namespace
