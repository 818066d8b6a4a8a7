/*
 * Prepends a root directory, read once from the environment, to absolute device paths.
 */
#include "device_paths.h"

#include <cassert>
#include <cstdlib>

namespace devpaths {

const std::string& root() {
    static const std::string value = [] {
        const char* env = std::getenv("CONFIG_PLUGIN_ROOT");
        std::string r = env ? env : "";
        while (!r.empty() && r.back() == '/') r.pop_back();
        // With "/tmp/t//" the prefix is "/tmp/t", and "/var/sockets" resolves to
        // "/tmp/t/var/sockets".
        return r;
    }();
    return value;
}

std::string resolve(const std::string& path) {
    assert(!path.empty() && path[0] == '/');
    return root() + path;
}

}  // namespace devpaths
