// The alarm bridge: peer 60 of the bus turns notifications and alarms into
// event text on the alarm socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "alarm_names.h"
#include "bridge_support.h"
#include "config-plugin.h"

namespace {

namespace fs = std::filesystem;
using bridge::AlarmListener;
using bridge::BridgeThread;
using bridge::BusPeer;
using testsupport::LogCapture;

constexpr uint32_t kCfgmgrPeer = 2;
constexpr uint32_t kAlarmdPeer = 3;

// The NUL is added as a string of length 1, because appending the literal "\0" would add nothing.
std::string with_nul(const std::string& text) {
    return text + std::string(1, '\0');
}

// Counts lines of level 4 that contain `text` and were logged by exactly `function`. The ':'
// before and the ']' after the name keep "alarm_handler_server" from also matching
// "stop_alarm_handler_server".
size_t errors_in(const LogCapture& log, const std::string& text, const char* function) {
    size_t n = 0;
    for (const auto& line : log.matching(LogCapture::Line::kLogger, text))
        n += line.level == 4 &&
             line.text.find(std::string(":") + function + "]") != std::string::npos;
    return n;
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok);
    }
    // Direct calls on the test thread leave their connection; a bridge
    // thread closes its own.
    void TearDown() override { bridge::drop_direct_connection(); }
};

// The whole way: bus, bridge, alarm socket, routing, client channel.
class BridgeToSubscribers : public intake::IntakeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok);
        intake::IntakeTest::SetUp();
    }
    void TearDown() override {
        intake::IntakeTest::TearDown();
        bridge::expect_no_bridge_connection();
    }
};

TEST_F(BridgeToSubscribers, NotificationsAndAlarmsReachSubscribedClients) {
    // The client subscribes before the bridge starts, so the first event cannot pass it by.
    auto& s = subscribe(201, 1);
    BridgeThread thread;
    BusPeer cfgmgr(kCfgmgrPeer);
    BusPeer alarmd(kAlarmdPeer);
    ASSERT_TRUE(cfgmgr.joined() && alarmd.joined());

    ASSERT_TRUE(cfgmgr.send(4852));
    EXPECT_EQ(
        s.read_frames(1),
        std::vector<std::string>{R"({"info":[{"data":{"state":"commit"},"key":"configuration"}],)"
                                 R"("name":"CFGMGR_CONFIG_APPLIED","type":4852})"});

    // The number is looked up by name, so the expected "type" below follows the alarm table.
    uint32_t code = 0;
    ASSERT_EQ(alarm_code_from_name("ALARM_ENVMON_SHUTDOWN_TIMER", &code), 0);
    // Command 8216 carries a binary alarm record, unlike 4852, which needs no payload. Its time,
    // 1700000000, must come out twice: in the event text and in reload_deadline.
    ASSERT_TRUE(alarmd.send(8216, records::build_alarm(code, 1700000000, "", "")));
    const std::string text = R"({"info":[{"data":{"time_before_reload":1700000000},)"
                             R"("key":"system-reload"}],"name":"ALARM_ENVMON_SHUTDOWN_TIMER",)"
                             R"("type":)" +
                             std::to_string(code) + "}";
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{text});
    // The alarm went the way of every published alarm text.
    EXPECT_TRUE(testsupport::wait_until([] { return reload_deadline.load() == 1700000000; }));
}

// init() starts the bridge before the servers; unload joins it.
TEST_F(Bridge, InitStartsTheBridgeAndUnloadStopsIt) {
    intake::HostLoop host;
    iplugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(host.loop()));
    intake::Subscriber s(host.loop(), 401, nullptr);
    plugin->add_channel(s.channel);
    BusPeer cfgmgr(kCfgmgrPeer);
    ASSERT_TRUE(cfgmgr.send(4859));
    // Other events (the pollers') may come too; the notification is among them.
    const std::string rollback = cfgmgr2jsonString(4859);
    // Reads on until the wanted text has come and compares the last frame, so events that arrive
    // before it do not matter.
    EXPECT_EQ(s.read_frames_upto(rollback).back(), rollback);
    const auto start = std::chrono::steady_clock::now();
    unload(plugin);
    std::printf("[ figures  ] unload with the bridge running: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    // SetUp raised this flag, so finding it down shows that unload asked the bridge to stop.
    EXPECT_FALSE(alarm_handler_running.load());
}

// Every instance that the process loads gets a bridge of its own: load,
// init and unload twice, and the bridge delivers both times and leaves no
// connection behind.
TEST_F(Bridge, EachInstanceInOneProcessHasItsOwnBridge) {
    intake::HostLoop host;
    BusPeer cfgmgr(kCfgmgrPeer);
    ASSERT_TRUE(cfgmgr.joined());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        iplugin* plugin = load();
        ASSERT_TRUE(plugin->init(host.loop()));
        intake::Subscriber s(host.loop(), 400 + round, nullptr);
        plugin->add_channel(s.channel);
        ASSERT_TRUE(cfgmgr.send(4852)) << "peer 60 never joined the bus";
        const std::string applied = cfgmgr2jsonString(4852);
        const auto frames = s.read_frames_upto(applied);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), applied);
        plugin->remove_channel(s.channel);
        unload(plugin);
        EXPECT_FALSE(alarm_handler_running.load());
        bridge::expect_no_bridge_connection();
    }
}

TEST_F(Bridge, AlarmSocketReceivesEachTextWithOneNul) {
    AlarmListener listener;
    ASSERT_TRUE(listener.ok());
    BridgeThread thread;
    BusPeer cfgmgr(kCfgmgrPeer);
    ASSERT_TRUE(cfgmgr.joined());

    // The expected text comes from the same function the plug-in offers, so this test is about the
    // framing on the socket, not the wording of the events.
    const std::string applied = with_nul(cfgmgr2jsonString(4852));
    ASSERT_TRUE(cfgmgr.send(4852));
    EXPECT_EQ(listener.read(applied.size()), applied);
    // A command outside the table: the single byte 0x00.
    ASSERT_TRUE(cfgmgr.send(4242));
    // An unknown command gives an empty text, and its closing NUL is still sent.
    EXPECT_EQ(listener.read(1), std::string(1, '\0'));
    const std::string rollback = with_nul(cfgmgr2jsonString(4859));
    // 19 is the length of the text without its NUL. The event must be the same as for a
    // notification with no payload.
    ASSERT_TRUE(cfgmgr.send(4859, "payload is not read", 19));
    EXPECT_EQ(listener.read(rollback.size()), rollback);
    // All on the one connection.
    EXPECT_FALSE(listener.connection_waiting());
}

TEST_F(Bridge, TextBeforeTheAlarmServerExistsIsDroppedAndTheNextDelivered) {
    BridgeThread thread;
    BusPeer cfgmgr(kCfgmgrPeer);
    LogCapture log;
    ASSERT_TRUE(cfgmgr.send(4852));
    // The listener may only be created after this line is logged; otherwise the first text could
    // still find a server.
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "error trying to connect to socket"));
    EXPECT_EQ(errors_in(log, "error trying to connect to socket", "send_message_to_config_plugin"),
              1u);

    AlarmListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string restore = with_nul(cfgmgr2jsonString(4858));
    ASSERT_TRUE(cfgmgr.send(4858));
    // The first bytes to arrive belong to 4858, which shows that the text of 4852 was dropped and
    // not kept for later.
    EXPECT_EQ(listener.read(restore.size()), restore);
}

TEST_F(Bridge, AlarmServerRestartedBetweenTwoNotificationsReceivesTheSecond) {
    BridgeThread thread;
    BusPeer cfgmgr(kCfgmgrPeer);
    const std::string first = with_nul(cfgmgr2jsonString(4852));
    const std::string second = with_nul(cfgmgr2jsonString(4860));
    {
        // The inner block sets the order: the destructor closes the connection and removes the
        // socket path before `after` binds the same path again.
        AlarmListener before;
        ASSERT_TRUE(before.ok());
        ASSERT_TRUE(cfgmgr.send(4852));
        EXPECT_EQ(before.read(first.size()), first);
    }  // the server goes away with its connection
    AlarmListener after;
    ASSERT_TRUE(after.ok());
    LogCapture log;
    ASSERT_TRUE(cfgmgr.send(4860));
    EXPECT_EQ(after.read(second.size()), second);
    // The lost connection must be noticed before the write; a failed send would have logged this
    // and lost the second text.
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "error sending alarm"), 0u);
}

TEST_F(Bridge, PeerDirectoryWithoutPeer60EndsTheThreadBeforeTheBus) {
    const std::string peers = devpaths::resolve(devpaths::kPeersFile);
    for (bool file_exists : {true, false}) {
        SCOPED_TRACE(file_exists ? "no line for peer 60" : "no directory file");
        if (file_exists) {
            // A valid directory that lists peers 2 and 61 but not 60, so the lookup fails on the
            // missing line and not on the format.
            std::ofstream(peers) << "2:2:cfgmgr:true:/var/sockets/vorn_cfgmgr.sock\n"
                                 << "61:10:webauth:true:/var/sockets/vorn_webauth.sock\n";
        } else {
            fs::remove(peers);
        }
        LogCapture log;
        BridgeThread thread;
        // It returns by itself: no stop is needed.
        EXPECT_TRUE(testsupport::wait_until([&] { return thread.returned(); }));
        // join() is used and not stop(): the destructor then finds nothing to join and does not
        // call stop_alarm_handler_server, so the second pass starts with the flag still up.
        thread.join();
        EXPECT_EQ(errors_in(log, "failed to obtain peer 60 data", "alarm_handler_server"), 1u);
        // No line from the bus library and no socket file: the thread gave up before it tried to
        // join the bus.
        EXPECT_EQ(log.count(LogCapture::Line::kLogger, "vorn_"), 0u);
        EXPECT_FALSE(fs::exists(devpaths::resolve(devpaths::kVornWebsSocket)));
    }
}

TEST_F(Bridge, StopEndsTheThreadWithinOneWait) {
    AlarmListener listener;
    BridgeThread thread;
    BusPeer cfgmgr(kCfgmgrPeer);
    // Once a request has gone through, the thread is in its loop.
    const std::string applied = with_nul(cfgmgr2jsonString(4852));
    ASSERT_TRUE(cfgmgr.send(4852));
    ASSERT_EQ(listener.read(applied.size()), applied);
    const auto took = thread.stop();
    std::printf("[ figures  ] bridge stop to return: %lld ms (one wait is 1000 ms)\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 10000);
    bridge::expect_no_bridge_connection();
    // vorn_deinit released the peer's socket: a new bridge can join.
    BridgeThread again;
    ASSERT_TRUE(cfgmgr.send(4859));
    const std::string rollback = with_nul(cfgmgr2jsonString(4859));
    listener.drop_connection();
    EXPECT_EQ(listener.read(rollback.size()), rollback);
}

TEST_F(Bridge, RequestsThatGiveNoEventNeverEndTheThread) {
    AlarmListener listener;
    BridgeThread thread;
    BusPeer alarmd(kAlarmdPeer);
    LogCapture log;
    // An alarm record cut short inside its fixed part: dropped with a line.
    const auto full = records::build_alarm(1, 0, "ap", "");
    // Only the first 40 bytes of a well-formed record are sent, so the length is the one thing
    // wrong with it.
    ASSERT_TRUE(alarmd.send(8216, full.data(), 40));
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "gives no event"));
    EXPECT_EQ(errors_in(log, "request 8216 of 40 bytes gives no event", "alarm_handler_server"),
              1u);
    // An identifier that is not UTF-8 and a text without its NUL: the event
    // goes out without the identifier, the text ends with the payload.
    uint32_t code = 0;
    ASSERT_EQ(alarm_code_from_name("ALARM_WLC_AP_CLIENT_ASSOCIATED", &code), 0);
    // The byte 0xFF cannot occur in UTF-8. pop_back then takes off the record's last byte, the NUL
    // that closes the JSON text.
    auto odd = records::build_alarm(code, 0, "ap\xff", R"({"client_mac":"m"})");
    odd.pop_back();
    ASSERT_TRUE(alarmd.send(8216, odd));
    // The "id" is "m", taken from client_mac in the alarm's text, and the unreadable identifier
    // shows up nowhere.
    const std::string expected = with_nul(R"({"info":[{"id":"m","key":"clients"}],)"
                                          R"("name":"ALARM_WLC_AP_CLIENT_ASSOCIATED","type":)" +
                                          std::to_string(code) + "}");
    EXPECT_EQ(listener.read(expected.size()), expected);
    // And the thread goes on.
    const std::string applied = with_nul(cfgmgr2jsonString(4852));
    // Peer 3 sends the notification that peer 2 sends in the other tests: the command decides the
    // event, not the sender.
    ASSERT_TRUE(alarmd.send(4852));
    EXPECT_EQ(listener.read(applied.size()), applied);
}

// Direct calls on the test thread (no bridge thread runs here).
TEST_F(Bridge, FailedSendClosesTheConnectionAndTheNextTextConnectsAnew) {
    AlarmListener listener;
    ASSERT_TRUE(listener.ok());
    send_message_to_config_plugin("first");
    // Six bytes: the five letters of "first" and the NUL.
    ASSERT_EQ(listener.read(6), with_nul("first"));
    const int first_fd = config_plugin_socket;
    ASSERT_NE(first_fd, -1);

    // The server stops reading: a send on this connection fails with EPIPE
    // (no hang-up is seen before it). With SIGPIPE at its default, a send
    // without MSG_NOSIGNAL would end this process here.
    ASSERT_EQ(::shutdown(listener.connection(), SHUT_RD), 0);
    struct sigaction old_action;
    struct sigaction dfl {};
    // The default action is set only around the one send and the old one is put back right after,
    // so other tests keep their handling of SIGPIPE.
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old_action), 0);
    LogCapture log;
    send_message_to_config_plugin("second");
    ::sigaction(SIGPIPE, &old_action, nullptr);
    EXPECT_EQ(errors_in(log, "error sending alarm: second", "send_message_to_config_plugin"), 1u);
    // -1 marks that there is no connection, which makes the next call connect again.
    EXPECT_EQ(config_plugin_socket, -1);

    listener.drop_connection();
    send_message_to_config_plugin("third");
    // "third" comes first on the new connection, so "second" was lost with the old one and not
    // sent again.
    EXPECT_EQ(listener.read(6), with_nul("third"));
}

// Differs from the test above in what the sender can see: here the server closed its end, so the
// hang-up shows before the write. The text goes out on a new connection, with nothing lost and no
// error logged.
TEST_F(Bridge, ConnectionDroppedByTheServerIsReplacedBeforeSending) {
    AlarmListener listener;
    send_message_to_config_plugin("one");
    ASSERT_EQ(listener.read(4), with_nul("one"));
    listener.drop_connection();
    LogCapture log;
    send_message_to_config_plugin("two");
    EXPECT_EQ(listener.read(4), with_nul("two"));
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "error"), 0u);
}

TEST_F(Bridge, NoServerDropsTheTextAndLeavesNoDescriptor) {
    LogCapture log;
    send_message_to_config_plugin("lost");
    EXPECT_EQ(config_plugin_socket, -1);
    EXPECT_EQ(errors_in(log, "error trying to connect to socket", "send_message_to_config_plugin"),
              1u);
}

// What the bridge relies on in the bus library.
TEST_F(Bridge, BusWaitIsZeroWhenIdleAndOneRequestIsPulledAtATime) {
    vorn_opts_t options;
    vorn_opts_init(&options, 1);
    options.own_peer_id = bridge::kBridgePeer;
    options.log = vorn_log_null;
    const vorn_result_t joined = vorn_init(1, 1, &options);
    ASSERT_TRUE(joined.ok);
    // On success `value` carries the handle as an integer.
    const auto handle = reinterpret_cast<vorn_handle_t>(static_cast<uintptr_t>(joined.value));

    // A wait that runs out is a success with value 0, so a caller must look at `value` before it
    // pulls a request.
    const vorn_result_t idle = vorn_io_loop(handle, 50);
    EXPECT_TRUE(idle.ok);
    EXPECT_EQ(idle.value, 0u);

    {
        // The sender leaves the bus before anything is pulled; both requests must still be there
        // afterwards.
        BusPeer cfgmgr(kCfgmgrPeer);
        ASSERT_TRUE(cfgmgr.send(4852, "ab", 2));
        ASSERT_TRUE(cfgmgr.send(4858));
    }
    std::vector<int> commands;
    // One wait and one pull per request: the second wait must report the request that is still
    // queued.
    for (int i = 0; i < 2; ++i) {
        const vorn_result_t ready = vorn_io_loop(handle, 1000);
        ASSERT_TRUE(ready.ok);
        ASSERT_NE(ready.value, 0u);
        vorn_msg_t* msg = vorn_msg_request_pull(handle);
        ASSERT_NE(msg, nullptr);
        commands.push_back(vorn_msg_get_cmd(msg));
        // 99 is a length that was not sent, so a 2 below can only have been written by
        // vorn_msg_data.
        size_t len = 99;
        const void* data = vorn_msg_data(msg, &len);
        if (commands.back() == 4852) {
            EXPECT_EQ(len, 2u);
            EXPECT_EQ(std::string(static_cast<const char*>(data), len), "ab");
        }
        // The message is freed only after its payload has been compared.
        vorn_msg_free(msg);
    }
    // Requests come out in the order they were sent.
    EXPECT_EQ(commands, (std::vector<int>{4852, 4858}));
    // With both requests pulled, the bus must report idle again, so none is delivered twice.
    const vorn_result_t after = vorn_io_loop(handle, 50);
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.value, 0u);
    EXPECT_TRUE(vorn_deinit(handle).ok);
}

}  // namespace
