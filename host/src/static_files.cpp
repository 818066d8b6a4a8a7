/*
 * Turns the target of an HTTP request into a file to serve and its content type. request_path()
 * works on the text alone and resolve_static() then consults the file system, so links are dealt
 * with in the second step. Each yields nothing on failure, without giving a reason. No state is
 * kept between calls.
 */
#include "static_files.h"

#include <filesystem>
#include <system_error>

namespace webconfigd {

namespace fs = std::filesystem;

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> request_path(const std::string& target) {
    // The query is cut off before decoding, so an encoded question mark (%3F) remains part of the
    // file name.
    const std::string raw = target.substr(0, target.find_first_of("?#"));
    if (raw.empty() || raw[0] != '/') return std::nullopt;
    std::string path;
    path.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        // Both digits must be present: in "/%4" the percent sign is at 1 and 1 + 2 reaches the
        // size 3, so it is refused.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hex_value(raw[i + 1]);
        const int lo = hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example %2F gives 2 * 16 + 15 = 47, a slash, which the segment check below treats as
        // a separator.
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return std::nullopt;
    // Runs on the decoded text so that "%2e%2e" is caught as well. Whole segments are compared, so
    // a name such as "..a" passes.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
        start = end + 1;
    }
    return path;
}

std::optional<std::string> resolve_static(const std::string& root, const std::string& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // relative_path() drops the leading slash; joining an absolute path would replace base
    // altogether.
    fs::path file = base / fs::path(path).relative_path();
    if (fs::is_directory(file, ec)) file /= "index.html";
    // Resolves symbolic links, so that the comparison below sees where the file really lies.
    const fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    const std::string b = base.string();
    const std::string r = real.string();
    // A common prefix is not enough: with base "/srv/www", the file "/srv/www2/a" matches 8
    // characters but continues with "2" instead of a slash. A base of "/" already ends in the
    // slash, hence its exemption.
    if (r.compare(0, b.size(), b) != 0 || (r.size() > b.size() && r[b.size()] != '/' && b != "/"))
        return std::nullopt;
    return r;
}

const char* mime_type(const std::string& file) {
    // Just the last extension counts, so "app.js.map" is looked up as ".map". The match is
    // case-sensitive: ".PNG" gets the fallback type.
    const std::string ext = fs::path(file).extension().string();
    struct entry {
        const char* ext;
        const char* type;
    };
    static const entry table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    for (const auto& e : table)
        if (ext == e.ext) return e.type;
    return "application/octet-stream";
}

}  // namespace webconfigd
