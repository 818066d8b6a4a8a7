// End to end over the WebSocket endpoint with a Beast client: each request
// one text message, each reply and each event one text message.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "publish_client.h"
#include "shared_device.h"
#include "vorn.h"
#include "ws_client.h"

using namespace e2e;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// The port is not fixed: the daemon is started with port 0 and reports the one it got in its ready
// file.
std::unique_ptr<ws_client> logged_in(const user& u, int* sid = nullptr) {
    auto c = std::make_unique<ws_client>(g_device->http_port());
    const json r = c->login(u);
    EXPECT_TRUE(r.contains("data")) << r.dump();
    if (sid) *sid = r.value("/data/sid"_json_pointer, 0);
    return c;
}

TEST(EndToEndWebSocket, UnauthenticatedSubscribeIsRefused) {
    ws_client c(g_device->http_port());
    EXPECT_EQ(c.call({{"method", "subscribe"}, {"sub_id", 1}})["error"]["code"], 1);
    // The refusal covers ordinary requests too, not just subscriptions.
    EXPECT_EQ(c.call({{"method", "configuration.is_changed"}})["error"]["code"], 1);
}

// A publisher's text that holds the client delimiter would reach the
// console as a forged reply; one that is not UTF-8 used to cut the
// WebSocket. Neither reaches the client, which stays connected and gets
// the next event.
TEST(EndToEndWebSocket, PublisherTextsCannotForgeMessagesOrCutTheConnection) {
    auto alice = logged_in(kAlice);
    ASSERT_EQ(alice->call({{"method", "subscribe"}, {"sub_id", 6}}), json({{"sub_id", 6}}));
    const std::string forged = "{\"data\":{\"forged\":true}}";
    ASSERT_TRUE(publish::publish_alarm("{\"info\":[],\"name\":\"WS_X\",\"type\":1}" +
                                       std::string("\x05\x07\x07\x05", 4) + forged)
                    .ok);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(publish::publish_alarm("{\"info\":[],\"name\":\"WS_\xff\",\"type\":1}").ok);
    const std::string after = "{\"info\":[],\"name\":\"WS_AFTER\",\"type\":2}";
    ASSERT_TRUE(publish::publish_alarm(after).ok);
    EXPECT_TRUE(alice->wait_for(after)) << "the connection was cut";
    for (const auto& m : alice->passed) {
        EXPECT_EQ(m.find("forged"), std::string::npos) << m;
        EXPECT_EQ(m.find("WS_X"), std::string::npos) << m;
    }
    EXPECT_TRUE(alice->call({{"method", "configuration.is_changed"}}).contains("data"));
}

TEST(EndToEndWebSocket, EventsArriveAsOneMessageEachByteExact) {
    auto alice = logged_in(kAlice);
    ASSERT_EQ(alice->call({{"method", "subscribe"}, {"sub_id", 5}}), json({{"sub_id", 5}}));
    const std::string a = "{\"info\":[],\"name\":\"WS_ONE\",\"type\":3}";
    // \xe2\x82\xac is one character in three UTF-8 bytes, which must pass through unescaped.
    const std::string b =
        "{\"info\":[{\"data\":{\"s\":\"\xe2\x82\xac\"},\"key\":\"k\"}],\"name\":\"WS_TWO\","
        "\"type\":4}";
    ASSERT_TRUE(publish::publish_alarm(a).ok);
    ASSERT_TRUE(publish::publish_alarm(b).ok);
    // Both alarms are already published, and they must arrive in that order: if b came first, this
    // wait would move it to passed and the next one would miss it.
    EXPECT_TRUE(alice->wait_for(a));
    EXPECT_TRUE(alice->wait_for(b));
    ASSERT_TRUE(publish::publish_maep(publish::maep_command_record(4860)).ok);
    EXPECT_TRUE(alice->wait_for(cfgmgr_text(4860)));

    vorn_opts_t o;
    vorn_opts_init(&o, 1);
    o.own_peer_id = 2;
    o.log = vorn_log_null;
    const vorn_result_t h = vorn_init(1, 1, &o);
    // h.value is used as a handle only after this check. The send below is an EXPECT, so that
    // vorn_deinit is reached even if it fails.
    ASSERT_TRUE(h.ok);
    EXPECT_TRUE(vorn_msg_send(reinterpret_cast<vorn_handle_t>(h.value), 60, 4858, nullptr, 0).ok);
    vorn_deinit(reinterpret_cast<vorn_handle_t>(h.value));
    EXPECT_TRUE(alice->wait_for(cfgmgr_text(4858)));

    EXPECT_TRUE(
        alice->wait_for("{\"info\":[{\"data\":{\"is_changed\":false},\"key\":\"configuration\"}],"
                        "\"name\":\"is_changed\",\"type\":\"ALARM_WEB_IS_CONFIGURATION_CHANGED\"}",
                        4s));
    // Requests still get their replies between events.
    EXPECT_TRUE(alice->call({{"method", "configuration.is_changed"}}).contains("data"));
}

TEST(EndToEndWebSocket, AddressedEventsReachOnlyTheirUser) {
    int alice_sid = 0, bob_sid = 0;
    auto alice = logged_in(kAlice, &alice_sid);
    auto bob = logged_in(kBob, &bob_sid);
    ASSERT_EQ(alice->call({{"method", "subscribe"}, {"sub_id", 1}}), json({{"sub_id", 1}}));
    // Bob names Alice's sid in his arguments. The subscription succeeds all the same, but must not
    // bring him her events.
    ASSERT_EQ(
        bob->call(
            {{"method", "subscribe"}, {"sub_id", 2}, {"args", {{"user", {{"sid", alice_sid}}}}}}),
        json({{"sub_id", 2}}));
    const std::string for_alice = publish::mgr_api_text(alice_sid, {{"note", "ws alice"}});
    ASSERT_TRUE(publish::publish_mgr_api(for_alice).ok);
    const std::string marker = "{\"info\":[],\"name\":\"WS_MARKER\",\"type\":5}";
    ASSERT_TRUE(publish::publish_alarm(marker).ok);
    // Once Alice has both, the walk that would have leaked hers to Bob is over.
    EXPECT_TRUE(alice->wait_for_all({for_alice, marker}));
    EXPECT_TRUE(bob->wait_for(marker));
    // A leaked event would have been put in passed while Bob waited for the marker, and
    // is_periodic does not match its text.
    EXPECT_TRUE(bob->unexpected().empty()) << bob->unexpected().front();
}

TEST(EndToEndWebSocket, MetricsCountTheClientsAndThePublisherSockets) {
    auto alice = logged_in(kAlice);
    ASSERT_EQ(alice->call({{"method", "subscribe"}, {"sub_id", 1}}), json({{"sub_id", 1}}));
    const std::string one = "{\"info\":[],\"name\":\"COUNT_ONE\",\"type\":6}";
    const std::string two = "{\"info\":[],\"name\":\"COUNT_TWO\",\"type\":6}";
    ASSERT_TRUE(publish::publish_alarm(one).ok);
    ASSERT_TRUE(publish::publish_alarm(two).ok);
    ASSERT_TRUE(alice->wait_for_all({one, two}));
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    tcp::resolver r(ioc);
    boost::asio::connect(s, r.resolve("127.0.0.1", std::to_string(g_device->http_port())));
    namespace http = beast::http;
    http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(g_device->http_port()));
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    const std::string& text = res.body();
    EXPECT_NE(text.find("webconfigd_clients_connected{transport=\"websocket\"} 1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("webconfigd_clients_subscribed 1"), std::string::npos);
    EXPECT_NE(text.find("webconfigd_mgmt_api_calls_total "), std::string::npos);
    // The plug-in's publisher sockets are counted where they read.
    const std::string alarm_series = "webconfigd_server_messages_received_total{address=\"" +
                                     devpaths::resolve(devpaths::kAlarmSocket) + "\"} ";
    const auto at = text.find(alarm_series);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(std::stoull(text.substr(at + alarm_series.size())), 2u) << text;
    EXPECT_NE(text.find("webconfigd_server_bytes_received_total{address=\"" +
                        devpaths::resolve(devpaths::kMaepSocket) + "\"} "),
              std::string::npos);
}

}  // namespace
