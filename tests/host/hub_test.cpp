// The host's client path in-process: real UNIX and WebSocket connections to
// a client_hub in front of a fake plug-in.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client.h"
#include "client_hub.h"
#include "fake_plugin.h"
#include "http_server.h"
#include "socket_listener.h"
#include "test_support.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

class HubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = testsupport::root() + "/var/sockets/hub-test.sock";
        hub_ = std::make_unique<webconfigd::client_hub>(plugin_, pool_, metrics_,
                                                        webconfigd::client_hub::options{});
        listener_ = std::make_unique<webconfigd::socket_listener>(
            *hub_, webconfigd::transport::unix_socket, 1);
        std::string error;
        ASSERT_TRUE(listener_->listen_unix(path_, error)) << error;
        listener_->start();
    }
    void TearDown() override {
        if (http_) http_->stop();
        listener_->stop();
        pool_.stop();
    }
    // A hub of its own options on `pool` in place of the default one, on
    // the same socket.
    void replace_hub(webconfigd::worker_pool& pool, const webconfigd::client_hub::options& o) {
        listener_->stop();
        hub_ = std::make_unique<webconfigd::client_hub>(plugin_, pool, metrics_, o);
        listener_ = std::make_unique<webconfigd::socket_listener>(
            *hub_, webconfigd::transport::unix_socket, 1);
        std::string error;
        ASSERT_TRUE(listener_->listen_unix(path_, error)) << error;
        listener_->start();
    }

    // Port 0 lets the system pick a free port, which clients then read from http_->port(). The
    // metrics callback returns a fixed text that the /metrics check compares against.
    void start_http(const std::string& www = "") {
        webconfigd::http_server::options o;
        o.port = 0;
        o.www_root = www;
        o.ws_idle_timeout = 2s;
        http_ = std::make_unique<webconfigd::http_server>(o, *hub_, metrics_,
                                                          [] { return std::string("m 1\n"); });
        std::string error;
        ASSERT_TRUE(http_->listen(error)) << error;
        http_->start();
    }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a
    // failed connect the test therefore goes on with an unconnected client.
    std::unique_ptr<webcfg::client> connect() {
        auto c = std::make_unique<webcfg::client>();
        std::string error;
        EXPECT_TRUE(c->connect(path_, error)) << error;
        return c;
    }
    // Takes the next message as the reply, so it must not be used while earlier replies or events
    // are still unread on `c`.
    static json call(webcfg::client& c, const json& req) {
        std::string error;
        EXPECT_TRUE(c.send(req.dump(), error)) << error;
        return next(c);
    }
    // A timeout or closed connection becomes a JSON string carrying the reason, so a comparison
    // with the expected reply fails and prints it.
    static json next(webcfg::client& c, std::chrono::milliseconds t = 5s) {
        std::string error;
        const auto text = c.receive(t, error);
        if (!text) return json("no reply: " + error);
        return json::parse(*text);
    }
    // The fake plug-in answers with the sid and name it is given, which lets a test choose the
    // session it will hold.
    static json login(int sid, const std::string& user) {
        return {{"method", "session.login"}, {"args", {{"username", user}, {"sid", sid}}}};
    }

    // Members are destroyed in reverse order, so the hub, listener and HTTP server go before the
    // plug-in, metrics and pool they were built from. Keep these three first.
    fake_plugin plugin_;
    webconfigd::host_metrics metrics_;
    webconfigd::worker_pool pool_{4};
    std::string path_;
    std::unique_ptr<webconfigd::client_hub> hub_;
    std::unique_ptr<webconfigd::socket_listener> listener_;
    std::unique_ptr<webconfigd::http_server> http_;
};

TEST_F(HubTest, SubscriptionUsesTheConnectionsOwnSessionNotTheClaimedOne) {
    auto c = connect();
    // The request claims sid 9. The fake plug-in echoes args.user, so the reply reveals which
    // identity really reached it.
    const json sub = {{"method", "subscribe"}, {"sub_id", 7}, {"args", {{"user", {{"sid", 9}}}}}};
    EXPECT_EQ(call(*c, sub), webconfigd::session::error_reply(webconfigd::session::kNotLoggedIn));
    EXPECT_EQ(plugin_.channel_count(), 0u);
    EXPECT_EQ(call(*c, login(42, "alice"))["data"]["sid"], 42);
    // The same request again, still claiming sid 9, now arrives as sid 42 and "alice".
    const json reply = call(*c, sub);
    EXPECT_EQ(reply["sub_id"], 7);
    EXPECT_EQ(reply["user"], json({{"sid", 42}, {"name", "alice"}}));
    EXPECT_EQ(plugin_.channel_count(), 1u);
    // Logout ends the subscription too.
    call(*c, {{"method", "session.logout"}});
    // Checked without waiting: the channel must already be gone when the logout reply arrives.
    EXPECT_EQ(plugin_.channel_count(), 0u);
}

TEST_F(HubTest, RepliesComeInOrderAndASlowConnectionDoesNotStallOthers) {
    auto a = connect();
    auto b = connect();
    call(*a, login(1, "a"));
    call(*b, login(2, "b"));
    std::string error;
    // a: a slow request, then quick ones behind it.
    ASSERT_TRUE(
        a->send(json({{"method", "slow"}, {"args", {{"ms", 600}, {"n", 0}}}}).dump(), error));
    // Without "ms" these do not sleep, so they would overtake the first request if one
    // connection's requests ran in parallel.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(a->send(json({{"method", "slow"}, {"args", {{"n", i}}}}).dump(), error));
    // b is answered while a's first request still runs.
    const auto t0 = std::chrono::steady_clock::now();
    // The pool has four workers, so one is free for b while a's first request sleeps 600 ms. The
    // 500 ms bound below fails if b had to wait for it.
    EXPECT_EQ(call(*b, {{"method", "slow"}, {"args", {{"n", 99}}}})["data"]["n"], 99);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // n = 0 comes first although it took longest; the rest follow in the order sent.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(next(*a)["data"]["n"], i);
}

TEST_F(HubTest, BadInputGetsTheCommonErrorReply) {
    auto c = connect();
    std::string error;
    ASSERT_TRUE(c->send("not json", error));
    const json r = next(*c);
    EXPECT_EQ(r["error"]["code"], 1);
    // This text never reaches the plug-in, because it cannot be parsed. The array below is valid
    // JSON, so it is forwarded and the plug-in's own complaint comes back.
    EXPECT_NE(r["error"]["message"].get<std::string>().find("not JSON"), std::string::npos);
    // The connection goes on.
    EXPECT_EQ(call(*c, json::array())["error"]["message"], "req.method not found");
}

TEST_F(HubTest, OversizeRequestIsAnsweredThenTheConnectionCloses) {
    testsupport::LogCapture log;
    auto c = connect();
    std::string error;
    const std::string big(client_stream::kMaxRequestSize, 'x');
    ASSERT_TRUE(c->send(big, error));
    const json r = next(*c);
    EXPECT_EQ(r["error"]["code"], 1);
    EXPECT_NE(r["error"]["message"].get<std::string>().find("too large"), std::string::npos);
    const auto after = c->receive(2s, error);
    EXPECT_FALSE(after);
    EXPECT_EQ(error, "webconfigd closed the connection");
    // The line of the close names the transport and the peer.
    const auto lines = log.matching(testsupport::LogCapture::Line::kLogger, "request over");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("(unix, uid " + std::to_string(getuid()) + " pid "),
              std::string::npos)
        << lines[0].text;
}

TEST_F(HubTest, ClosingAConnectionRemovesItsChannel) {
    {
        // The client goes out of scope with neither unsubscribe nor logout, so the hub has to
        // clean up from the closed connection alone.
        auto c = connect();
        call(*c, login(5, "u"));
        call(*c, {{"method", "subscribe"}, {"sub_id", 1}});
        EXPECT_EQ(plugin_.channel_count(), 1u);
    }
    // The hub notices the close on its own threads, some time after the client is gone, hence the
    // polling.
    EXPECT_TRUE(testsupport::wait_until([&] { return plugin_.channel_count() == 0; }));
    EXPECT_TRUE(testsupport::wait_until([&] { return hub_->connected() == 0; }));
}

// Waits until the plug-in saw a logout of exactly `user`.
bool logged_out(fake_plugin& plugin, const json& user) {
    return testsupport::wait_until([&] {
        for (const auto& u : plugin.logouts())
            if (u == user) return true;
        return false;
    });
}

TEST_F(HubTest, ClosingAConnectionLogsItsSessionOut) {
    {
        auto c = connect();
        call(*c, login(5, "u"));
    }
    EXPECT_TRUE(logged_out(plugin_, {{"sid", 5}, {"name", "u"}}));
    EXPECT_TRUE(testsupport::wait_until([&] { return metrics_.sessions_ended.load() == 1; }));

    // A login replaced by another on the same connection ends at once.
    auto c = connect();
    call(*c, login(6, "u"));
    call(*c, login(7, "v"));
    EXPECT_TRUE(logged_out(plugin_, {{"sid", 6}, {"name", "u"}}));
    // A session the client logged out itself is not logged out again.
    call(*c, {{"method", "session.logout"}});
    c.reset();
    EXPECT_TRUE(testsupport::wait_until([&] { return hub_->connected() == 0; }));
    EXPECT_TRUE(hub_->drain(5s));
    EXPECT_EQ(plugin_.logouts().size(), 3u);  // 5 by the host, 6 by the host, 7 by the client

    // Closed while its login is being executed: the session that login
    // opens is ended when it returns.
    auto d = connect();
    std::string error;
    ASSERT_TRUE(d->send(json({{"method", "session.login"},
                              {"args", {{"username", "late"}, {"sid", 8}, {"ms", 300}}}})
                            .dump(),
                        error));
    ASSERT_TRUE(testsupport::wait_until([&] { return plugin_.calls.load() >= 7; }));
    d.reset();
    EXPECT_TRUE(logged_out(plugin_, {{"sid", 8}, {"name", "late"}}));
}

// Every login, failed login, logout and session end is one info line naming
// the user, the transport and the peer, never the password; a name with
// control bytes cannot forge a line of its own.
TEST_F(HubTest, SessionEventsAreLoggedWithUserTransportAndPeer) {
    using testsupport::LogCapture;
    LogCapture log;
    const std::string peer = "(unix, uid " + std::to_string(getuid()) + " pid ";
    auto c = connect();
    call(*c,
         {{"method", "session.login"},
          {"args", {{"username", "eve\nforged line"}, {"password", "secret-pw"}, {"fail", true}}}});
    call(*c, {{"method", "session.login"},
              {"args", {{"username", "u"}, {"password", "secret-pw"}, {"sid", 31}}}});
    call(*c, {{"method", "session.logout"}});
    call(*c, login(32, "v"));
    c.reset();
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "session of 'v' ended"));
    for (const char* text : {"login as 'eve\\x0aforged line' failed ", "logged in as 'u' ",
                             "logged out as 'u' ", "logged in as 'v' ", "session of 'v' ended "}) {
        SCOPED_TRACE(text);
        const auto found = log.matching(LogCapture::Line::kLogger, text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NE(found[0].text.find(peer), std::string::npos) << found[0].text;
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("secret-pw"), std::string::npos);
    // A failed login is that one line, at WARN: no request line beside it.
    const auto failed = log.matching(LogCapture::Line::kLogger, "failed (unix");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LOG_LEVEL_WARN);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "session.login"), 0u);
}

// A request that carries "id" gets it back in its reply, whatever answers
// it (the plug-in, the session rules, the throttle, a NUL refusal); the
// plug-in never sees the member; a request without one gets the reply as
// before, byte for byte.
TEST_F(HubTest, RequestIdsAreEchoedAndTakenOffBeforeThePlugin) {
    auto c = connect();
    std::string error;
    const int calls_before = plugin_.calls;
    const struct {
        const char* what;
        json request;
        const char* reply;
    } cases[] = {
        {"refused before login",
         {{"method", "echo"}, {"id", "r-1"}},
         R"({"error":{"code":1,"message":"not logged in: send session.login first"},"id":"r-1"})"},
        {"without an id",
         {{"method", "echo"}},
         R"({"error":{"code":1,"message":"not logged in: send session.login first"}})"},
        {"a NUL in the password",
         {{"method", "session.login"},
          {"args", {{"username", "u"}, {"password", std::string("pw\0tail", 7)}}},
          {"id", 7}},
         R"({"error":{"code":1,"message":"user names and passwords cannot hold NUL bytes"},"id":7})"},
        {"a NUL in the user name",
         {{"method", "session.login"}, {"args", {{"username", std::string("u\0x", 3)}}}},
         R"({"error":{"code":1,"message":"user names and passwords cannot hold NUL bytes"}})"},
        {"a login",
         {{"method", "session.login"}, {"args", {{"username", "u"}, {"sid", 3}}}, {"id", {1, 2}}},
         R"({"data":{"sid":3,"user":"u"},"id":[1,2]})"},
        {"forwarded after login",
         {{"method", "echo"}, {"id", "x"}},
         R"({"data":{"args":{"user":{"name":"u","sid":3}},"method":"echo"},"id":"x"})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c->send(k.request.dump(), error)) << error;
        const auto text = c->receive(5s, error);
        ASSERT_TRUE(text) << error;
        EXPECT_EQ(*text, k.reply);
    }
    EXPECT_EQ(plugin_.calls - calls_before, 2) << "a login with a NUL byte reached the plug-in";
}

// A change is logged with the session's user, whatever the request claims.
TEST_F(HubTest, ChangesAreLoggedWithTheSessionsUser) {
    using testsupport::LogCapture;
    LogCapture log;
    auto c = connect();
    call(*c, login(41, "ops"));
    call(*c, {{"method", "configuration.set"},
              {"args", {{"path", "/system/contact"}, {"value", "x"}, {"user", "mallory"}}}});
    call(*c, {{"method", "configuration.commit"}});
    ASSERT_TRUE(log.wait_for(LogCapture::Line::kLogger, "committed"));
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "user 'ops' set /system/contact"), 1u);
    EXPECT_EQ(
        log.count(LogCapture::Line::kLogger, "user 'ops' committed the candidate configuration"),
        1u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "mallory"), 0u);
}

// WebSocket: each request one message; replies and events one message each.
class WsClient {
  public:
    explicit WsClient(uint16_t port) : ws_(ioc_) {
        tcp::resolver r(ioc_);
        boost::asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    std::string read() {
        beast::flat_buffer b;
        ws_.read(b);
        return beast::buffers_to_string(b.data());
    }
    json call(const json& req) {
        send(req.dump());
        return json::parse(read());
    }
    websocket::stream<tcp::socket>& ws() { return ws_; }

  private:
    // Must stay before ws_, which is constructed from it and has to be destroyed first.
    boost::asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

TEST_F(HubTest, WebSocketClientIsAChannelLikeAnyOther) {
    start_http();
    WsClient ws(http_->port());
    // Refused like a UNIX client that has not logged in: the session rule does not depend on the
    // transport.
    EXPECT_EQ(ws.call({{"method", "subscribe"}, {"sub_id", 1}})["error"]["code"], 1);
    ws.call(login(8, "w"));
    EXPECT_EQ(ws.call({{"method", "subscribe"}, {"sub_id", 3}})["user"]["sid"], 8);
    ASSERT_EQ(plugin_.channel_count(), 1u);
    // Two events written back to back arrive as two messages, byte for byte.
    plugin_.emit("{\"a\":1}");
    // emit() appends the four delimiter bytes to each event. The messages read below do not
    // contain them, so the framing is taken off on the WebSocket side. The two-byte UTF-8
    // character must pass unchanged.
    plugin_.emit("{\"b\":\"\xc3\xa9\"}");
    EXPECT_EQ(ws.read(), "{\"a\":1}");
    EXPECT_EQ(ws.read(), "{\"b\":\"\xc3\xa9\"}");
    ws.ws().close(websocket::close_code::normal);
    EXPECT_TRUE(testsupport::wait_until([&] { return plugin_.channel_count() == 0; }));
}

TEST_F(HubTest, WebSocketClientNeverGetsATextFrameThatIsNotUtf8) {
    start_http();
    WsClient ws(http_->port());
    ws.call(login(8, "w"));
    ws.call({{"method", "subscribe"}, {"sub_id", 3}});
    testsupport::LogCapture log;
    for (int i = 0; i < 20; ++i) plugin_.emit("{\"bad\":\"\xc3\"}");
    plugin_.emit("{\"good\":1}");
    EXPECT_EQ(ws.read(), "{\"good\":1}") << "the connection stays, the next event arrives";
    EXPECT_EQ(metrics_.ws_messages_not_utf8.load(), 20u);
    // Logged once a second at most.
    const size_t lines = log.count(testsupport::LogCapture::Line::kLogger, "is not valid UTF-8");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);
}

TEST_F(HubTest, WebSocketSessionIsLoggedOutWhenTheClientGoesAway) {
    start_http();
    {
        WsClient ws(http_->port());
        ws.call(login(9, "w"));
        // Gone without a close handshake.
        beast::get_lowest_layer(ws.ws()).close();
    }
    EXPECT_TRUE(logged_out(plugin_, {{"sid", 9}, {"name", "w"}}));
}

// Past five failures a login waits on the delay line: the worker pool (one
// thread here) goes on serving others, the connection's later requests stay
// behind the login, and a second attempt beside the waiting one is refused
// without a check.
TEST_F(HubTest, ThrottledLoginWaitsWithoutHoldingAWorker) {
    webconfigd::worker_pool pool(1);
    webconfigd::client_hub::options o;
    o.throttle.first_delay = 1500ms;
    ASSERT_NO_FATAL_FAILURE(replace_hub(pool, o));
    start_http();
    std::string error;

    const json wrong = {{"method", "session.login"},
                        {"args", {{"username", "mallory"}, {"fail", true}}}};
    testsupport::LogCapture log;
    auto a = connect();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(call(*a, wrong)["error"]["message"], "refused") << i;
    // The failure that reaches the free five tells how long the next one waits.
    ASSERT_EQ(call(*a, wrong)["error"]["message"],
              "refused; too many failed logins: the next attempt waits 2 s");
    // The sixth waits; an echo queued behind it must come after it.
    ASSERT_TRUE(a->send(wrong.dump(), error));
    ASSERT_TRUE(a->send(json({{"method", "echo"}}).dump(), error));
    ASSERT_TRUE(testsupport::wait_until([&] { return metrics_.logins_throttled.load() == 1; }));
    // Another attempt of the same peer meanwhile.
    auto b = connect();
    ASSERT_TRUE(b->send(wrong.dump(), error));
    // Another user over another transport (another peer) is answered at
    // once, while the sixth attempt still waits.
    WsClient ws(http_->port());
    EXPECT_EQ(ws.call(login(11, "alice"))["data"]["sid"], 11);
    EXPECT_FALSE(a->receive(0ms, error)) << "the throttled login was answered before alice's";

    EXPECT_EQ(next(*a)["error"]["message"],
              "refused; too many failed logins: the next attempt waits 3 s")
        << "checked after the delay";
    EXPECT_EQ(next(*a)["error"]["message"], webconfigd::session::kNotLoggedIn)
        << "the echo behind it";
    const json refused = next(*b);
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("too many failed logins"),
              std::string::npos)
        << refused.dump();
    EXPECT_EQ(metrics_.logins_refused_throttled.load(), 1u);
    // Each throttled attempt is a WARN line that says so.
    using Line = testsupport::LogCapture::Line;
    const auto held = log.matching(Line::kLogger, "(throttled: held ");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].level, LOG_LEVEL_WARN);
    EXPECT_NE(held[0].text.find("login as 'mallory' failed (unix, uid "), std::string::npos);
    const auto refusals = log.matching(Line::kLogger, "too many failed logins; told to try again");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].level, LOG_LEVEL_WARN);
    EXPECT_NE(refusals[0].text.find("login as 'mallory' refused (unix, uid "), std::string::npos);
    ws.ws().close(websocket::close_code::normal);
    a.reset();
    b.reset();
    listener_->stop();
    http_->stop();
    EXPECT_TRUE(hub_->drain(5s));
    pool.stop();
}

// Checks beyond the pace's burst wait in line for their token, off the
// workers: each is checked once when its turn comes, and the connection's
// later requests stay behind its login.
TEST_F(HubTest, PacedLoginsAreCheckedWhenTheirTokenComesAndKeepTheirOrder) {
    webconfigd::worker_pool pool(1);
    webconfigd::client_hub::options o;
    o.throttle.checks_per_second = 4;
    o.throttle.burst = 1;
    ASSERT_NO_FATAL_FAILURE(replace_hub(pool, o));
    std::string error;

    testsupport::LogCapture log;
    constexpr int kClients = 4;
    std::vector<decltype(connect())> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connect());
    const int calls_before = plugin_.calls;
    for (int i = 0; i < kClients; ++i) {
        const json wrong = {{"method", "session.login"},
                            {"args", {{"username", "guess" + std::to_string(i)}, {"fail", true}}}};
        ASSERT_TRUE(clients[i]->send(wrong.dump(), error));
        ASSERT_TRUE(clients[i]->send(json({{"method", "echo"}}).dump(), error));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(next(*clients[i])["error"]["message"], "refused");
        EXPECT_EQ(next(*clients[i])["error"]["message"], webconfigd::session::kNotLoggedIn);
    }
    EXPECT_EQ(plugin_.calls - calls_before, kClients) << "each login checked once";
    using Line = testsupport::LogCapture::Line;
    EXPECT_GE(log.matching(Line::kLogger, "(paced: held ").size(), 1u);
    clients.clear();
    listener_->stop();
    EXPECT_TRUE(hub_->drain(5s));
    pool.stop();
}

// The read that waits on a client holds one byte, and the buffer of a
// longer message is let go once it has been handed on: messages of any size
// and any cut into frames arrive whole, whatever came before them.
TEST_F(HubTest, WebSocketMessagesArriveWholeWhateverCameBefore) {
    start_http();
    WsClient ws(http_->port());
    ws.call(login(8, "w"));
    const auto echo = [](size_t pad) {
        return json{{"method", "echo"}, {"pad", std::string(pad, 'p')}};
    };
    struct send_case {
        const char* what;
        json request;
        size_t frame;  // bytes per frame, 0: the whole message in one frame
        bool empty_first_frame;
    };
    const send_case cases[] = {
        {"small", echo(10), 0, false},
        {"near the limit in one frame", echo(client_stream::kMaxRequestSize - 100), 0, false},
        {"small after a large one", echo(1), 0, false},
        {"one byte per frame", echo(20), 1, false},
        {"an empty frame first", echo(5), 0, true},
        {"1 MiB in frames of 64 KiB", echo(1u << 20), 64u << 10, false},
        {"small after a fragmented large one", echo(0), 0, false},
    };
    for (const auto& c : cases) {
        const std::string text = c.request.dump();
        ws.ws().text(true);
        ws.ws().auto_fragment(false);
        if (c.empty_first_frame) ws.ws().write_some(false, boost::asio::const_buffer());
        const size_t step = c.frame ? c.frame : text.size();
        for (size_t at = 0; at < text.size(); at += step) {
            const size_t n = std::min(step, text.size() - at);
            ws.ws().write_some(at + n == text.size(), boost::asio::buffer(text.data() + at, n));
        }
        // The echo of the request (with the session's user added).
        const json reply = json::parse(ws.read());
        EXPECT_TRUE(reply["data"]["pad"] == c.request["pad"]) << c.what;
    }
    // A message whose first byte begins a character of two: not JSON, but
    // valid UTF-8, so the connection goes on.
    ws.send("\xc3\xa9");
    EXPECT_EQ(json::parse(ws.read())["error"]["code"], 1);
    EXPECT_EQ(ws.call(echo(3))["data"]["pad"], "ppp");
}

TEST_F(HubTest, WebSocketOversizeMessageClosesWithTooBig) {
    start_http();
    WsClient ws(http_->port());
    ws.send(std::string(client_stream::kMaxRequestSize + 1, 'x'));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.ws().read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.ws().reason().code, websocket::close_code::too_big);
}

TEST_F(HubTest, WebSocketClientThatStopsAnsweringIsClosed) {
    start_http();
    // Beast answers pings while a read is in progress. After the two calls below nothing reads any
    // more, so no pong goes out although the TCP connection stays open.
    auto ws = std::make_unique<WsClient>(http_->port());
    ws->call(login(8, "w"));
    ws->call({{"method", "subscribe"}, {"sub_id", 3}});
    ASSERT_EQ(plugin_.channel_count(), 1u);
    // Never read again: pings go unanswered, the server gives up after the
    // idle timeout (2 s here).
    EXPECT_TRUE(testsupport::wait_until([&] { return plugin_.channel_count() == 0; }, 6s));
    // The counter shows that the idle timeout closed the connection and not some other failure.
    EXPECT_EQ(metrics_.ws_idle_closed.load(), 1u);
}

TEST_F(HubTest, HttpServesMetricsAndConsoleFiles) {
    namespace fs = std::filesystem;
    const fs::path www = fs::path(testsupport::root()) / "www-hub";
    fs::create_directories(www);
    std::ofstream(www / "index.html") << "<p>console</p>";
    start_http(www.string());
    auto get = [&](const std::string& target, http::verb verb = http::verb::get) {
        boost::asio::io_context ioc;
        tcp::socket s(ioc);
        tcp::resolver r(ioc);
        boost::asio::connect(s, r.resolve("127.0.0.1", std::to_string(http_->port())));
        http::request<http::empty_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(http_->port()));
        http::write(s, req);
        beast::flat_buffer b;
        http::response_parser<http::string_body> p;
        p.skip(verb == http::verb::head);
        http::read(s, b, p);
        return p.release();
    };
    const auto m = get("/metrics");
    EXPECT_EQ(m.result(), http::status::ok);
    EXPECT_EQ(m.body(), "m 1\n");
    EXPECT_EQ(m[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    const auto idx = get("/");
    EXPECT_EQ(idx.body(), "<p>console</p>");
    EXPECT_EQ(idx[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(get("/../../etc/passwd").result(), http::status::bad_request);
    EXPECT_EQ(get("/missing.js").result(), http::status::not_found);
    EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
}

// Answers for this server's own names only, WebSocket upgrades from its own
// page (or from no page) only, the console's files only, and every answer
// with the security headers.
TEST_F(HubTest, HttpAnswersOnlyItsOwnOriginWithTheSecurityHeaders) {
    namespace fs = std::filesystem;
    const fs::path www = fs::path(testsupport::root()) / "www-origin";
    fs::create_directories(www / "js");
    fs::create_directories(www / "test");
    std::ofstream(www / "index.html") << "<p>console</p>";
    std::ofstream(www / "js" / "main.js") << "export {};";
    std::ofstream(www / "package.json") << "{}";
    std::ofstream(www / "test" / "a.test.js") << "";
    start_http(www.string());
    testsupport::LogCapture log;
    const std::string own = "127.0.0.1:" + std::to_string(http_->port());
    // One request; `upgrade`: as a WebSocket handshake of /ws.
    auto request = [&](const std::string& target, const char* host, const char* origin,
                       bool upgrade) {
        boost::asio::io_context ioc;
        tcp::socket s(ioc);
        tcp::resolver r(ioc);
        boost::asio::connect(s, r.resolve("127.0.0.1", std::to_string(http_->port())));
        http::request<http::empty_body> req{http::verb::get, target, 11};
        if (host) req.set(http::field::host, host);
        if (origin) req.set(http::field::origin, origin);
        if (upgrade) {
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
            req.set(http::field::sec_websocket_version, "13");
            req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        }
        http::write(s, req);
        beast::flat_buffer b;
        http::response_parser<http::string_body> p;
        p.skip(true);  // a 101 has no body; the others are judged by their status
        http::read_header(s, b, p);
        return p.release();
    };
    const std::string evil = "evil.example:" + std::to_string(http_->port());
    const std::string page = "http://" + own;
    const struct {
        const char* what;
        std::string target, host;
        const char* origin;
        bool upgrade, no_host;
        http::status status;
    } cases[] = {
        {"console page", "/", own, nullptr, false, false, http::status::ok},
        {"console module", "/js/main.js", "localhost:" + std::to_string(http_->port()), nullptr,
         false, false, http::status::ok},
        {"metrics", "/metrics", own, nullptr, false, false, http::status::ok},
        {"package file", "/package.json", own, nullptr, false, false, http::status::not_found},
        {"test file", "/test/a.test.js", own, nullptr, false, false, http::status::not_found},
        {"rebound name", "/", evil, nullptr, false, false, http::status::misdirected_request},
        {"metrics under a rebound name", "/metrics", evil, nullptr, false, false,
         http::status::misdirected_request},
        {"no Host", "/", "", nullptr, false, true, http::status::bad_request},
        {"upgrade from the console", "/ws", own, page.c_str(), true, false,
         http::status::switching_protocols},
        {"upgrade without Origin", "/ws", own, nullptr, true, false,
         http::status::switching_protocols},
        {"upgrade from another site", "/ws", own, "http://evil.example", true, false,
         http::status::forbidden},
        {"upgrade from an opaque origin", "/ws", own, "null", true, false, http::status::forbidden},
        {"upgrade under a rebound name", "/ws", evil, nullptr, true, false,
         http::status::misdirected_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto res =
            request(c.target, c.no_host ? nullptr : c.host.c_str(), c.origin, c.upgrade);
        EXPECT_EQ(res.result(), c.status);
        if (c.status == http::status::switching_protocols) continue;
        EXPECT_NE(res["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
        EXPECT_EQ(res["X-Frame-Options"], "DENY");
        EXPECT_EQ(res["Content-Security-Policy"].find("evil"), std::string::npos);
    }
    EXPECT_EQ(metrics_.http_refused_host.load(), 4u);
    EXPECT_EQ(metrics_.http_refused_origin.load(), 2u);
    // Each refusal is a line naming the client, as for a refused Origin.
    using testsupport::LogCapture;
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "HTTP request from 127.0.0.1:"), 4u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "for host '" + evil + "' refused (421)"), 3u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "without a valid Host refused (400)"), 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "refused (403)"), 2u);
}

}  // namespace
