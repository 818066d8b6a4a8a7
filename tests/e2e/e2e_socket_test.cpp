// End to end over webconfigd's UNIX socket: the simulator, the daemon and the
// plug-in as processes, driven only through their sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "alarm_names.h"
#include "child_process.h"
#include "publish_client.h"
#include "shared_device.h"
#include "vorn.h"

using namespace e2e;

namespace {

// A failed login is recorded but does not stop the caller, who still gets the client. An error
// reply has no /data/sid, so *sid becomes 0 then.
std::unique_ptr<socket_client> logged_in(const user& u, int* sid = nullptr) {
    auto c = std::make_unique<socket_client>(g_device->socket());
    EXPECT_TRUE(c->connected);
    const json r = c->login(u);
    EXPECT_TRUE(r.contains("data")) << r.dump();
    if (sid) *sid = r.value("/data/sid"_json_pointer, 0);
    return c;
}

// The whole reply is compared, so any extra member, such as an error, fails it. ASSERT_EQ leaves
// only this helper; the calling test goes on.
void subscribe(session_client& c, int sub_id, const json& args = json::object()) {
    const json r = c.call({{"method", "subscribe"}, {"sub_id", sub_id}, {"args", args}});
    ASSERT_EQ(r, json({{"sub_id", sub_id}}));
}

// Here time_before_reload is the number of seconds left, while the published alarm carries the
// absolute time of the reload. The text is compared byte for byte, so key order and spacing
// matter.
std::string reload_notice(long long left) {
    return "{\"info\":[{\"data\":{\"time_before_reload\":" + std::to_string(left) +
           "},\"key\":\"system-reload\"}],\"name\":\"ALARM_ENVMON_SHUTDOWN_TIMER\",\"type\":90}";
}

TEST(EndToEnd, UnauthenticatedSubscribeIsRefused) {
    socket_client c(g_device->socket());
    ASSERT_TRUE(c.connected);
    // The request names session 1 although this connection never logged in; a claimed sid must not
    // stand in for a login.
    const json r =
        c.call({{"method", "subscribe"}, {"sub_id", 1}, {"args", {{"user", {{"sid", 1}}}}}});
    EXPECT_EQ(r["error"]["code"], 1);
    // A wrong password opens no session either.
    EXPECT_TRUE(c.login({kAlice.name, "wrong"}).contains("error"));
    EXPECT_EQ(c.call({{"method", "subscribe"}, {"sub_id", 1}})["error"]["code"], 1);
}

TEST(EndToEnd, EventsFromEverySourceArriveByteExact) {
    auto alice = logged_in(kAlice);
    subscribe(*alice, 11);

    const std::string alarm_text =
        "{\"info\":[{\"data\":{\"x\":\"\xc3\xa9\"},\"key\":\"test\"}],\"name\":\"FROM_ALARM_"
        "SOCKET\",\"type\":7}";
    ASSERT_TRUE(publish::publish_alarm(alarm_text).ok);
    EXPECT_TRUE(alice->wait_for(alarm_text)) << "alarm socket";

    ASSERT_TRUE(publish::publish_maep(publish::maep_command_record(4859)).ok);
    EXPECT_TRUE(alice->wait_for(cfgmgr_text(4859))) << "maep socket, cfgmgr record";

    const uint32_t ap_up = ALARM_CODE_WLC_AP_UP;
    ASSERT_TRUE(publish::publish_maep(publish::maep_alarm_record(ap_up, 0, "ap-7", "")).ok);
    EXPECT_TRUE(alice->wait_for(
        "{\"info\":[{\"id\":\"ap-7\",\"key\":\"access-points\"}],\"name\":\"" +
        std::string(alarm_code_stringize(&ap_up)) + "\",\"type\":" + std::to_string(ap_up) + "}"))
        << "maep socket, alarm record";

    const std::string broadcast = publish::mgr_api_text(-1, {{"note", "to everyone"}});
    ASSERT_TRUE(publish::publish_mgr_api(broadcast).ok);
    EXPECT_TRUE(alice->wait_for(broadcast)) << "mgr-api socket, broadcast";

    bus_send(4852);
    EXPECT_TRUE(alice->wait_for(cfgmgr_text(4852))) << "IPC bus through the alarm bridge";

    const std::string changed =
        "{\"info\":[{\"data\":{\"is_changed\":false},\"key\":\"configuration\"}],"
        "\"name\":\"is_changed\",\"type\":\"ALARM_WEB_IS_CONFIGURATION_CHANGED\"}";
    EXPECT_TRUE(alice->wait_for(changed, 4s)) << "change poller";

    // A reload 30 s ahead: a new subscription is told at once, before its reply.
    const long long at = static_cast<long long>(std::time(nullptr)) + 30;
    const std::string reload_alarm =
        "{\"info\":[{\"data\":{\"time_before_reload\":" + std::to_string(at) +
        "},\"key\":\"system-reload\"}],\"name\":\"ALARM_ENVMON_SHUTDOWN_TIMER\",\"type\":90}";
    ASSERT_TRUE(publish::publish_alarm(reload_alarm).ok);
    EXPECT_TRUE(alice->wait_for(reload_alarm));
    auto late = logged_in(kAlice);
    late->send(json({{"method", "subscribe"}, {"sub_id", 12}}).dump());
    const auto first = late->next(5s);
    ASSERT_TRUE(first);
    const long long left = at - static_cast<long long>(std::time(nullptr));
    EXPECT_TRUE(*first == reload_notice(left) || *first == reload_notice(left + 1)) << *first;
    EXPECT_EQ(late->next(5s).value_or(""), "{\"sub_id\":12}");
    // End the countdown again: once the cancel has reached the plug-in, a
    // new subscription is answered without a notice.
    const std::string cancel =
        "{\"info\":[{\"data\":{},\"key\":\"system-reload\"}],"
        "\"name\":\"ALARM_ENVMON_SHUTDOWN_TIMER\",\"type\":90}";
    ASSERT_TRUE(publish::publish_alarm(cancel).ok);
    EXPECT_TRUE(alice->wait_for(cancel));
    // The cancel reaches the clients just before the deadline changes; each
    // subscription tells of a pending reload before its reply.
    auto after = logged_in(kAlice);
    int sub_id = 13;
    EXPECT_TRUE(testsupport::wait_until([&] {
        after->events_seen.clear();
        const json r = after->call({{"method", "subscribe"}, {"sub_id", ++sub_id}});
        bool notice = false;
        for (const auto& e : after->events_seen)
            notice = notice || e.find("\"time_before_reload\"") != std::string::npos;
        return r == json({{"sub_id", sub_id}}) && !notice;
    })) << "the countdown goes on after the cancel";

    const std::string edit_mode =
        "{\"info\":[{\"data\":{\"is_edit_mode_available\":true,\"locked_by\":null},"
        "\"key\":\"edit-mode\"}],\"name\":\"is_edit_mode_available\","
        "\"type\":\"ALARM_WEB_IS_EDIT_MODE_AVAILABLE\"}";
    bool seen = false;
    for (const auto& p : alice->passed) seen = seen || p == edit_mode;
    EXPECT_TRUE(seen || alice->wait_for(edit_mode, 6s)) << "edit-mode poller";
}

TEST(EndToEnd, AddressedEventsReachOnlyTheirUserWhateverSidAClientClaims) {
    int alice_sid = 0, bob_sid = 0;
    auto alice = logged_in(kAlice, &alice_sid);
    auto bob = logged_in(kBob, &bob_sid);
    // With equal ids an addressed event would rightly reach both users and the test would prove
    // nothing.
    ASSERT_NE(alice_sid, bob_sid);
    subscribe(*alice, 1);
    // Bob claims Alice's session id; the host puts his own in its place.
    subscribe(*bob, 2, {{"user", {{"sid", alice_sid}, {"name", "alice"}}}});

    // Each user gets a text of their own, so one delivered to the wrong client matches nothing
    // expected there and stays in passed, where unexpected() finds it.
    const std::string for_alice = publish::mgr_api_text(alice_sid, {{"note", "alice only"}});
    const std::string for_bob = publish::mgr_api_text(bob_sid, {{"note", "bob only"}});
    ASSERT_TRUE(publish::publish_mgr_api(for_alice).ok);
    ASSERT_TRUE(publish::publish_mgr_api(for_bob).ok);
    const std::string marker = "{\"info\":[],\"name\":\"MARKER\",\"type\":1}";
    ASSERT_TRUE(publish::publish_alarm(marker).ok);

    // The marker comes through another socket: it may overtake the others.
    EXPECT_TRUE(alice->wait_for_all({for_alice, marker}));
    // front() is evaluated only when the check fails, that is, when the list has an element.
    EXPECT_TRUE(alice->unexpected().empty()) << alice->unexpected().front();
    EXPECT_TRUE(bob->wait_for_all({for_bob, marker}));
    EXPECT_TRUE(bob->unexpected().empty()) << bob->unexpected().front();
}

TEST(EndToEnd, ManagementServiceDownGivesErrorRepliesWhileTheHostServes) {
    // Login and subscription come before the kill, because a login needs the management service,
    // as the refused one below shows.
    auto alice = logged_in(kAlice);
    subscribe(*alice, 3);
    g_device->kill_sim();
    const auto t0 = std::chrono::steady_clock::now();
    const json r = alice->call({{"method", "configuration.get"}, {"args", {{"path", "/system"}}}});
    EXPECT_EQ(r["error"]["code"], 1) << r.dump();
    // Tighter than the 10 s that call() itself waits: a reply after 8 s would pass the check above
    // but fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
    // Events still flow and new clients are still served.
    const std::string marker = "{\"info\":[],\"name\":\"STILL_HERE\",\"type\":2}";
    ASSERT_TRUE(publish::publish_alarm(marker).ok);
    EXPECT_TRUE(alice->wait_for(marker));
    socket_client other(g_device->socket());
    EXPECT_TRUE(other.login(kBob).contains("error"));
    // The shared simulator must be back for the tests that follow. start_sim returns true only
    // once its socket accepts connections.
    ASSERT_TRUE(g_device->start_sim());
    // The same connection is used again, so the failed login must neither have closed it nor kept
    // it from a later login.
    EXPECT_TRUE(other.login(kBob).contains("data"));
}

// How often `needle` occurs in the text of the file at `path`.
size_t occurrences(const std::string& path, const std::string& needle) {
    const std::string text = testsupport::read_file(path);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A client that sends requests much faster than they are handled, in one
// burst, fills its queue: that connection is closed with one error line,
// however many requests came after the first one refused, and the daemon
// goes on serving everyone else.
TEST(EndToEnd, AFloodPastTheRequestQueueClosesThatConnectionOnceAndTheDaemonServesOn) {
    const std::string log = testsupport::root() + "/webconfigd.log";
    const std::string line = "requests waiting; closing the connection";
    const size_t lines_before = occurrences(log, line);
    cp::unique_fd fd = cp::connect_unix(g_device->socket());
    ASSERT_TRUE(fd);
    // Every reply is read away, so that the client's queue is all that fills.
    std::atomic<bool> eof{false};
    std::thread reader([&] {
        char sink[65536];
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 15000) <= 0) return;
            const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                eof = true;
                return;
            }
        }
    });
    std::string burst;
    const std::string request =
        std::string("{\"method\":\"configuration.get\"}") + std::string("\x05\x07\x07\x05", 4);
    for (int i = 0; i < 20000; ++i) burst += request;
    // Sent as fast as the daemon reads; a daemon that stops reading for a
    // second ends the burst (the checks below then tell why).
    for (size_t sent = 0; sent < burst.size();) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n =
            ::send(fd.get(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // closed under way: what was sent is enough
        sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return eof.load(); }, 15s))
        << "the flooding connection was not closed";
    reader.join();
    EXPECT_EQ(occurrences(log, line), lines_before + 1);
    auto other = logged_in(kBob);
    EXPECT_TRUE(other->call({{"method", "configuration.is_changed"}}).contains("data"));
}

// Last: it ends the daemon.
// --help names the flags that this build serves: the build on libhv has
// no HTTP or WebSocket side, so none of its flags, and no word of it.
TEST(EndToEnd, HelpListsTheFlagsThisBuildServes) {
    const std::string out = std::string(std::getenv("CONFIG_PLUGIN_ROOT")) + "/help.txt";
    const pid_t pid = cp::spawn(WEBCONFIGD_BIN, {"--help"}, out);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(cp::wait_process(pid, std::chrono::seconds(10)), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> flags;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  --", 0) == 0) flags.insert(line.substr(2, line.find(' ', 2) - 2));
    for (const char* f : {"--plugin", "--socket", "--tcp-port", "--workers", "--io-threads",
                          "--max-pending", "--log-level", "--ready-file"})
        EXPECT_EQ(flags.count(f), 1u) << f;
    const char* const web[] = {"--http",
                               "--allow-host",
                               "--allow-origin",
                               "--www",
                               "--max-http-connections",
                               "--ws-idle-timeout",
                               "--ws-output-limit",
                               "--max-output-total"};
    for (const char* f : web) EXPECT_EQ(flags.count(f), CP_EVENT_LIBHV ? 0u : 1u) << f;
    EXPECT_EQ(text.str().find("/ws") == std::string::npos, bool(CP_EVENT_LIBHV));
}

TEST(EndToEnd, SigtermShutsDownCleanly) {
    auto alice = logged_in(kAlice);
    subscribe(*alice, 4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(g_device->stop_host(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(exists(g_device->socket())) << "the client socket is removed";
    // The connection was closed: reading ends with the close (after any
    // event that was on its way), not with a wait that runs out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (alice->next(1s) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(alice->last_error(), "webconfigd closed the connection");
}

}  // namespace
