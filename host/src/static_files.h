#pragma once
// Mapping of HTTP request targets to files of the console folder.
//
// Thread rules: pure functions; any thread.

#include <optional>
#include <string>

namespace webconfigd {

// The path part of `target` ("/a/b.js?x=1" -> "/a/b.js"), percent-decoded.
// Nothing when it is malformed, holds a NUL or a backslash, or has a ".."
// segment.
std::optional<std::string> request_path(const std::string& target);

// The file under `root` that serves `path` (from request_path): the file
// itself, or index.html for a directory. Nothing when there is none or when
// the resolved file lies outside `root` (a symbolic link out of it).
std::optional<std::string> resolve_static(const std::string& root, const std::string& path);

// The Content-Type for a file name, by its extension.
const char* mime_type(const std::string& file);

}  // namespace webconfigd
