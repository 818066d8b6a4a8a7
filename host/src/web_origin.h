#pragma once
// Which requests the HTTP server answers, and the headers every answer
// carries: the console is served to its own origin only.
//
//   - Host: one of the names of the listening address (its IP literal, and
//     "localhost" for a loopback address) with the bound port, or a name
//     given with --allow-host (with the bound port or with no port, as a
//     reverse proxy may send it). No Host, or a malformed one: 400. Any
//     other: 421. This shuts out DNS rebinding (a foreign name that
//     resolves to the loopback address).
//   - Origin of a WebSocket upgrade: absent (a client that is not a
//     browser), or the origin the page was served from (http:// and the
//     request's own Host), or one given with --allow-origin. Else 403, so
//     a page of another site cannot drive the console's API.
//   - Every answer: a content security policy that lets the page load
//     scripts, styles and connections from its own origin only and be
//     framed by nobody, no MIME sniffing, no referrer.
//
// Thread rules: pure functions and an immutable policy; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webconfigd {

struct origin_policy {
    std::string listen_address;                // the HTTP server's address, e.g. "127.0.0.1"
    uint16_t port = 0;                         // the bound port
    std::vector<std::string> allowed_hosts;    // --allow-host NAME
    std::vector<std::string> allowed_origins;  // --allow-origin ORIGIN
};

enum class host_verdict { ok, malformed, foreign };

// `host` is the Host header, absent when the request has none.
host_verdict check_host(const origin_policy& p, std::optional<std::string_view> host);

// `origin` is the Origin header, absent when the request has none; `host`
// the request's Host (already found ok).
bool origin_allowed(const origin_policy& p, std::optional<std::string_view> origin,
                    std::string_view host);

// Normalises "scheme://host[:port]" (lower case, default port dropped):
// empty when it is not an origin of that form. For --allow-origin.
std::string normalise_origin(std::string_view origin);

// The value of the Content-Security-Policy header for the answer to `path`
// under `host` (already found ok; empty for an answer to a refused
// request). The fleet page (/fleet.html) may also connect to WebSocket
// servers elsewhere (its MQTT broker); every other page to its own origin
// only.
std::string content_security_policy(std::string_view host, std::string_view path = {});

// Console files served: what a browser page loads (HTML, styles, scripts,
// images, fonts), never package or test files: true for request paths
// (from request_path) whose file kind is one of those and that lie in no
// folder named test, tests or node_modules and in no dot folder.
bool console_file(const std::string& path);

}  // namespace webconfigd
