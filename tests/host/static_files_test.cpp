/*
 * Checks the two steps from an HTTP target to a file. request_path() turns the target into a
 * decoded path or refuses it; resolve_static() maps such a path to a real file below the root, or
 * to nothing.
 */
#include "static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

using webconfigd::request_path;
using webconfigd::resolve_static;

TEST(RequestPath, DecodesAndRefusesEscapes) {
    struct cas {
        const char* target;
        std::optional<std::string> expected;
    };
    // Decoding comes before the ".." check, so "%2e%2e" is caught too. A segment is refused when
    // it is exactly "..", which is why "/a..b/c" passes.
    const cas cases[] = {
        {"/", "/"},
        {"/app.js?v=3", "/app.js"},
        {"/a%20b.css#x", "/a b.css"},
        {"/../etc/passwd", std::nullopt},
        {"/a/%2e%2e/b", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a..b/c", "/a..b/c"},
        {"/a%00b", std::nullopt},
        {"/a%5cb", std::nullopt},
        {"/bad%zz", std::nullopt},
        {"/bad%2", std::nullopt},
        {"relative", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(request_path(c.target), c.expected);
    }
}

TEST(ResolveStatic, ServesFilesAndIndexButNothingOutsideTheRoot) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(testsupport::root()) / "www-test";
    const fs::path www = base / "www";
    fs::create_directories(www / "sub");
    std::ofstream(www / "index.html") << "i";
    std::ofstream(www / "sub" / "index.html") << "s";
    std::ofstream(base / "secret.txt") << "no";
    // The link lies inside the root but its target does not, so the path must be judged after
    // links are resolved.
    fs::create_symlink(base / "secret.txt", www / "link.txt");
    const std::string root = www.string();
    EXPECT_EQ(resolve_static(root, "/"), fs::canonical(www / "index.html").string());
    EXPECT_EQ(resolve_static(root, "/sub"), fs::canonical(www / "sub" / "index.html").string());
    EXPECT_EQ(resolve_static(root, "/missing.js"), std::nullopt);
    EXPECT_EQ(resolve_static(root, "/link.txt"), std::nullopt) << "a link out of the folder";
    // A root that does not exist gives no result instead of an exception.
    EXPECT_EQ(resolve_static((base / "nope").string(), "/"), std::nullopt);
}
