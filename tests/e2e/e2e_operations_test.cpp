// What an operator sees of a running webconfigd: /healthz, the build and
// start figures of /metrics, one log line per refused or failed request,
// one line for a socket that cannot be bound, and --version.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>

#include "project_version.h"
#include "shared_device.h"
#include "socket_read.h"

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
    const std::string req =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_device->http_port()) +
        "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    // HTTP/1.0: the answer ends where the server closes.
    const std::string text = testsupport::read_until(
        fd, [](const std::string&) { return false; }, std::chrono::seconds(5));
    ::close(fd);
    if (text.rfind("HTTP/1.", 0) == 0) r.status = std::atoi(text.c_str() + 9);
    const auto end = text.find("\r\n\r\n");
    if (end != std::string::npos) r.body = text.substr(end + 4);
    return r;
}

std::string host_log() {
    return testsupport::read_file(testsupport::root() + "/webconfigd.log");
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The rest of the first line of `text` that starts with `prefix`.
std::optional<std::string> line_after(const std::string& text, const std::string& prefix) {
    const auto at = text.find("\n" + prefix);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + 1 + prefix.size();
    return text.substr(begin, text.find('\n', begin) - begin);
}

// "N.N.N": a version as the project writes it.
bool is_version(const std::string& v) {
    int dots = 0;
    bool digit_before = false;
    for (char c : v) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            ++dots;
            digit_before = false;
        } else {
            return false;
        }
    }
    return dots == 2 && digit_before;
}

TEST(Operations, MetricsNameTheBuildAndTheStartTime) {
    const auto r = http_get("/metrics");
    ASSERT_EQ(r.status, 200);
    const auto build = line_after(r.body, "webconfigd_build_info{version=\"");
    ASSERT_TRUE(build) << r.body.substr(0, 600);
    const auto quote = build->find('"');
    EXPECT_TRUE(is_version(build->substr(0, quote))) << *build;
    EXPECT_EQ(build->substr(quote), std::string("\",build_type=\"") + CP_BUILD_TYPE + "\"} 1");
    const auto start = line_after(r.body, "webconfigd_start_time_seconds ");
    ASSERT_TRUE(start) << r.body.substr(0, 600);
    ASSERT_FALSE(start->empty());
    ASSERT_EQ(start->find_first_not_of("0123456789"), std::string::npos) << *start;
    const double started = std::stod(*start);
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
        EXPECT_TRUE(testsupport::wait_until([&] {
            return host_log().find(e) != std::string::npos;
        })) << e
            << "\n"
            << host_log();
        EXPECT_EQ(count(host_log(), e), 1u) << e;
    }
    // Each line names its client by transport and id.
    const std::string log = host_log();
    const auto at = log.find(": no.such.method refused");
    ASSERT_NE(at, std::string::npos);
    const auto client = log.rfind("client unix/", at);
    ASSERT_NE(client, std::string::npos);
    const std::string id = log.substr(client + 12, at - client - 12);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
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
        return host_log().find(
                   "configuration.get failed: error 1: no answer from the management "
                   "service") != std::string::npos;
    }));
    ASSERT_TRUE(g_device->start_sim());
    EXPECT_TRUE(testsupport::wait_until([] { return http_get("/healthz").status == 200; }, 20s));
}

TEST(Operations, ASocketInUseIsReportedOnceAndVersionsArePrinted) {
    const std::string err = testsupport::root() + "/second.err";
    const pid_t pid =
        testsupport::spawn(WEBCONFIGD_BIN, {"--plugin", CONFIG_PLUGIN_SO, "--http", "none"}, err);
    EXPECT_EQ(testsupport::wait_exit(pid, 10s), 1);
    const std::string text = testsupport::read_file(err);
    EXPECT_EQ(count(text, "is in use by another running daemon"), 1u) << text;

    for (const char* bin : {WEBCONFIGD_BIN, MGRAPI_SIM_BIN}) {
        const std::string out = testsupport::root() + "/version.out";
        std::remove(out.c_str());
        const pid_t v = testsupport::spawn(bin, {"--version"}, out);
        EXPECT_EQ(testsupport::wait_exit(v, 5s), 0) << bin;
        const std::string printed = testsupport::read_file(out);
        const std::string name = std::strrchr(bin, '/') + 1;
        ASSERT_EQ(printed.rfind(name + " ", 0), 0u) << printed;
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_TRUE(is_version(printed.substr(name.size() + 1, printed.size() - name.size() - 2)))
            << printed;
    }
}

}  // namespace
