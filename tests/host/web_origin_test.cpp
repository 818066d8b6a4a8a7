#include "web_origin.h"

#include <gtest/gtest.h>

using namespace webconfigd;

namespace {

origin_policy policy(const char* address = "127.0.0.1", uint16_t port = 8080) {
    origin_policy p;
    p.listen_address = address;
    p.port = port;
    p.allowed_hosts = {"device.example", "proxy.example:8443"};
    p.allowed_origins = {"https://device.example"};
    return p;
}

TEST(WebOrigin, HostMustNameThisServer) {
    const struct {
        const char* host;  // nullptr: no Host header
        host_verdict verdict;
    } cases[] = {
        {"127.0.0.1:8080", host_verdict::ok},
        {"localhost:8080", host_verdict::ok},
        {"LocalHost:08080", host_verdict::ok},
        {"device.example", host_verdict::ok},       // allowed, as a proxy forwards it
        {"device.example:8080", host_verdict::ok},  // allowed, with the bound port
        {"proxy.example:8443", host_verdict::ok},
        {"127.0.0.1", host_verdict::foreign},  // port 80 implied
        {"127.0.0.1:8081", host_verdict::foreign},
        {"device.example:9999", host_verdict::foreign},
        {"proxy.example", host_verdict::foreign},
        {"evil.example:8080", host_verdict::foreign},  // DNS rebinding
        {"127.0.0.2:8080", host_verdict::foreign},
        {"[::1]:8080", host_verdict::foreign},
        {nullptr, host_verdict::malformed},
        {"", host_verdict::malformed},
        {"127.0.0.1:", host_verdict::malformed},
        {"127.0.0.1:80a", host_verdict::malformed},
        {"a b:8080", host_verdict::malformed},
        {"[::1", host_verdict::malformed},
        {"x@127.0.0.1:8080", host_verdict::malformed},
    };
    const origin_policy p = policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        const auto host = c.host ? std::optional<std::string_view>(c.host) : std::nullopt;
        EXPECT_EQ(check_host(p, host), c.verdict);
    }
    // An IPv6 loopback server answers for its literal and localhost; port 80
    // may be left out.
    const origin_policy v6 = policy("::1", 80);
    EXPECT_EQ(check_host(v6, std::string_view("[::1]")), host_verdict::ok);
    EXPECT_EQ(check_host(v6, std::string_view("localhost:80")), host_verdict::ok);
    EXPECT_EQ(check_host(v6, std::string_view("127.0.0.1:80")), host_verdict::foreign);
}

TEST(WebOrigin, WebSocketOriginMustBeTheServedOneOrAllowed) {
    const struct {
        const char* origin;  // nullptr: no Origin header
        const char* host;
        bool allowed;
    } cases[] = {
        {nullptr, "127.0.0.1:8080", true},  // not a browser
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"HTTP://LOCALHOST:8080", "localhost:8080", true},
        {"http://localhost:8080", "127.0.0.1:8080", false},  // another origin than the page's
        {"https://device.example", "127.0.0.1:8080", true},
        {"https://device.example:443", "127.0.0.1:8080", true},
        {"http://device.example", "127.0.0.1:8080", false},  // scheme differs
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"file://", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
    };
    const origin_policy p = policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        const auto origin = c.origin ? std::optional<std::string_view>(c.origin) : std::nullopt;
        EXPECT_EQ(origin_allowed(p, origin, c.host), c.allowed);
    }
}

TEST(WebOrigin, OnlyTheKindsOfFilesAPageLoadsAreServed) {
    const struct {
        const char* path;
        bool served;
    } cases[] = {
        {"/", true},
        {"/index.html", true},
        {"/style.css", true},
        {"/js/main.js", true},
        {"/img/logo.SVG", true},
        {"/fleet/", true},
        {"/package.json", false},
        {"/package-lock.json", false},
        {"/README.md", false},
        {"/test/protocol.test.js", false},
        {"/js/protocol.test.js", false},
        {"/tests/x.js", false},
        {"/test/", false},
        {"/node_modules/ws/index.js", false},
        {"/.git/config", false},
        {"/.hidden.js", false},
        {"/js", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(console_file(c.path), c.served);
    }
}

TEST(WebOrigin, PolicyKeepsScriptsConnectionsAndFramingToItsOwnOrigin) {
    const std::string csp = content_security_policy("127.0.0.1:8080");
    for (const char* part : {"default-src 'none'", "script-src 'self'",
                             "connect-src 'self' ws://127.0.0.1:8080", "frame-ancestors 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    EXPECT_EQ(content_security_policy("").find("ws://"), std::string::npos);
    // The fleet page reaches its MQTT broker's WebSocket, scripts still from self.
    const std::string fleet = content_security_policy("127.0.0.1:8080", "/fleet.html");
    EXPECT_NE(fleet.find("connect-src 'self' ws: wss:"), std::string::npos) << fleet;
    EXPECT_NE(fleet.find("script-src 'self'"), std::string::npos) << fleet;
}

}  // namespace
