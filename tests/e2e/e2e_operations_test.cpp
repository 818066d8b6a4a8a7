// What an operator sees of a running webconfigd: /healthz, the build and
// start figures of /metrics, one log line per refused or failed request,
// one line for a socket that cannot be bound, and --version.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <ctime>
#include <regex>

#include "shared_device.h"

namespace {

using e2e::g_device;
using e2e::json;
using namespace std::chrono_literals;

struct http_reply {
    int status = 0;
    std::string body;
};

// GET `path` from webconfigd's HTTP port (HTTP/1.0: the server closes).
http_reply http_get(const std::string& path) {
    http_reply r;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_device->http_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                            std::to_string(g_device->http_port()) + "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string text;
    char buf[8192];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (text.rfind("HTTP/1.", 0) == 0) r.status = std::atoi(text.c_str() + 9);
    const auto end = text.find("\r\n\r\n");
    if (end != std::string::npos) r.body = text.substr(end + 4);
    return r;
}

std::string host_log() {
    return e2e::slurp(testsupport::root() + "/webconfigd.log");
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(Operations, MetricsNameTheBuildAndTheStartTime) {
    const auto r = http_get("/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_search(
        r.body, std::regex(R"(\nwebconfigd_build_info\{version="[0-9]+\.[0-9]+\.[0-9]+",build_type="[^"]*"\} 1\n)")))
        << r.body.substr(0, 600);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"(\nwebconfigd_start_time_seconds ([0-9]+)\n)")));
    const double started = std::stod(m[1]);
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(started, now);
    EXPECT_GT(started, now - 600);
}

TEST(Operations, EveryRefusedRequestIsLoggedWithMethodCodeAndClient) {
    e2e::socket_client c(g_device->socket());
    ASSERT_TRUE(c.connected);
    c.call({{"method", "configuration.is_changed"}});  // before login
    c.send("{not json");
    c.next(5s);
    ASSERT_TRUE(c.login(e2e::kAlice).contains("data"));
    c.call({{"method", "no.such.method"}});
    e2e::socket_client holder(g_device->socket());
    ASSERT_TRUE(holder.login(e2e::kBob).contains("data"));
    ASSERT_TRUE(holder.call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
    c.call({{"method", "configuration.edit_mode.enter"}});  // locked by bob
    holder.call({{"method", "session.logout"}});

    const std::vector<std::string> expected = {
        "configuration.is_changed refused: error 1: not logged in",
        "(not JSON) refused: error 1: request is not JSON",
        "no.such.method refused: error -32601: unknown method 'no.such.method'",
        "configuration.edit_mode.enter refused: error 409: edit mode is locked by user 'bob'",
    };
    for (const auto& e : expected) {
        EXPECT_TRUE(testsupport::wait_until([&] { return host_log().find(e) != std::string::npos; }))
            << e << "\n" << host_log();
        EXPECT_EQ(count(host_log(), e), 1u) << e;
    }
    // Each line names its client by transport and id.
    std::smatch m;
    const std::string log = host_log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(client unix/[0-9]+: no\.such\.method refused)")));
}

TEST(Operations, HealthzFollowsTheManagementService) {
    ASSERT_TRUE(testsupport::wait_until([] { return http_get("/healthz").status == 200; }, 10s))
        << http_get("/healthz").body;
    EXPECT_EQ(json::parse(http_get("/healthz").body)["status"], "ok");

    e2e::socket_client c(g_device->socket());
    ASSERT_TRUE(c.login(e2e::kAlice).contains("data"));
    g_device->kill_sim();
    http_reply down;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            down = http_get("/healthz");
            return down.status == 503;
        },
        15s));
    const json body = json::parse(down.body, nullptr, false);
    EXPECT_EQ(body["status"], "unavailable") << down.body;
    EXPECT_NE(body["reason"].get<std::string>().find("management service"), std::string::npos)
        << down.body;
    // A request that gets no answer is logged as a failure.
    c.call({{"method", "configuration.get"}, {"args", {{"path", "/system"}}}});
    EXPECT_TRUE(testsupport::wait_until([] {
        return host_log().find("configuration.get failed: error 1: no answer from the management "
                               "service") != std::string::npos;
    }));
    ASSERT_TRUE(g_device->start_sim());
    EXPECT_TRUE(testsupport::wait_until([] { return http_get("/healthz").status == 200; }, 20s));
}

TEST(Operations, ASocketInUseIsReportedOnceAndVersionsArePrinted) {
    const std::string err = testsupport::root() + "/second.err";
    const pid_t pid = testsupport::spawn(WEBCONFIGD_BIN, {"--plugin", CONFIG_PLUGIN_SO, "--http", "none"}, err);
    EXPECT_EQ(testsupport::wait_exit(pid, 10s), 1);
    const std::string text = e2e::slurp(err);
    EXPECT_EQ(count(text, "is in use by another running daemon"), 1u) << text;

    for (const char* bin : {WEBCONFIGD_BIN, MGRAPI_SIM_BIN}) {
        const std::string out = testsupport::root() + "/version.out";
        std::remove(out.c_str());
        const pid_t v = testsupport::spawn(bin, {"--version"}, out);
        EXPECT_EQ(testsupport::wait_exit(v, 5s), 0) << bin;
        EXPECT_TRUE(std::regex_match(e2e::slurp(out), std::regex(R"([a-z-]+ [0-9]+\.[0-9]+\.[0-9]+\n)")))
            << bin << ": " << e2e::slurp(out);
    }
}

}  // namespace
