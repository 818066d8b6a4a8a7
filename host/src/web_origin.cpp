#include "web_origin.h"

#include <algorithm>
#include <cctype>

namespace webconfigd {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits "name[:port]" or "[v6]:port"; false when malformed. `port` is
// empty when none is given.
bool split_host(std::string_view text, std::string& name, std::string& port) {
    if (text.empty()) return false;
    size_t name_end = 0;
    if (text[0] == '[') {
        name_end = text.find(']');
        if (name_end == std::string_view::npos) return false;
        ++name_end;
    } else {
        name_end = text.find(':');
        if (name_end == std::string_view::npos) name_end = text.size();
    }
    name = lower(text.substr(0, name_end));
    port.clear();
    if (name_end < text.size()) {
        if (text[name_end] != ':') return false;
        port = std::string(text.substr(name_end + 1));
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return false;
        port = std::to_string(std::stoul(port));  // "08080" is 8080
    }
    if (name.empty() || name == "[]") return false;
    for (const char c : name) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                        c == '_' || c == '[' || c == ']' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// The names under which the listening address is reached.
std::vector<std::string> own_names(const origin_policy& p) {
    std::vector<std::string> names;
    const std::string a = lower(p.listen_address);
    const bool v6 = a.find(':') != std::string::npos;
    names.push_back(v6 ? "[" + a + "]" : a);
    const bool loopback = a == "::1" || a.compare(0, 4, "127.") == 0;
    if (loopback) names.push_back("localhost");
    return names;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

host_verdict check_host(const origin_policy& p, std::optional<std::string_view> host) {
    std::string name, port;
    if (!host || !split_host(*host, name, port)) return host_verdict::malformed;
    const std::string bound = std::to_string(p.port);
    const bool port_is_bound = port == bound || (port.empty() && p.port == 80);
    if (has(own_names(p), name)) return port_is_bound ? host_verdict::ok : host_verdict::foreign;
    for (const auto& allowed : p.allowed_hosts) {
        std::string a_name, a_port;
        if (!split_host(allowed, a_name, a_port) || a_name != name) continue;
        if (!a_port.empty() ? port == a_port : (port.empty() || port == bound))
            return host_verdict::ok;
    }
    return host_verdict::foreign;
}

std::string normalise_origin(std::string_view origin) {
    const size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string scheme = lower(origin.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    std::string name, port;
    if (!split_host(origin.substr(sep + 3), name, port)) return {};
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + name + (port.empty() ? "" : ":" + port);
}

bool origin_allowed(const origin_policy& p, std::optional<std::string_view> origin,
                    std::string_view host) {
    if (!origin) return true;
    const std::string o = normalise_origin(*origin);
    if (o.empty()) return false;  // "null", a file page, garbage
    if (o == normalise_origin("http://" + std::string(host))) return true;
    for (const auto& allowed : p.allowed_origins)
        if (o == normalise_origin(allowed)) return true;
    return false;
}

std::string content_security_policy(std::string_view host, std::string_view path) {
    // 'self' covers ws: of the same host in current browsers; the explicit
    // ws: source covers the older ones. The fleet page talks to an MQTT
    // broker's WebSocket wherever the operator points it.
    std::string ws = host.empty() ? std::string() : " ws://" + std::string(host);
    if (path == "/fleet.html") ws = " ws: wss:";
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "connect-src 'self'" +
           ws + "; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

bool console_file(const std::string& path) {
    static const char* const kKinds[] = {".html", ".css", ".js",    ".mjs", ".svg",
                                         ".png",  ".ico", ".woff2", ".webp"};
    if (path.empty() || path[0] != '/') return false;
    if (path.size() >= 8 && path.compare(path.size() - 8, 8, ".test.js") == 0) return false;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) break;  // the rest is the file name
        const std::string segment = path.substr(start, end - start);
        if (segment.empty() || segment[0] == '.' || segment == "test" || segment == "tests" ||
            segment == "node_modules")
            return false;
        start = end + 1;
    }
    const std::string name = path.substr(std::min(start, path.size()));
    if (name.empty()) return true;  // a folder: its index.html
    if (name[0] == '.') return false;
    for (const char* kind : kKinds) {
        const std::string k(kind);
        if (name.size() > k.size() && lower(name.substr(name.size() - k.size())) == k) return true;
    }
    return false;
}

}  // namespace webconfigd
