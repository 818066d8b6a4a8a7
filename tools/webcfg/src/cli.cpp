#include "cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "terminal_text.h"

namespace webcfg {

std::atomic<bool> g_interrupted{false};
const char* g_program = "webcfg";

int fail(int status, const std::string& message) {
    note(message);
    return status;
}

// Messages quote what webconfigd and its publishers sent.
void note(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", g_program, shown_on(stderr, message).c_str());
}

void hint(const std::string& message) {
    std::fprintf(stderr, "%s: hint: %s\n", g_program, shown_on(stderr, message).c_str());
}

std::string root_hint() {
    const char* root = std::getenv("CONFIG_PLUGIN_ROOT");
    if (root && *root) return {};
    std::string h = "; CONFIG_PLUGIN_ROOT is not set, so the device paths are under /";
    struct stat st {};
    if (::stat(".demo-root/var/sockets", &st) == 0)
        return h + " (for the demo here: export CONFIG_PLUGIN_ROOT=$PWD/.demo-root)";
    return h +
           " (the demo's root is .demo-root in its working tree: export "
           "CONFIG_PLUGIN_ROOT=/path/to/clone/.demo-root)";
}

namespace {
bool listed(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}
}  // namespace

bool parse_flags(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                 const std::vector<std::string>& switches, parsed_args& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
            out.words.push_back(a);
            continue;
        }
        std::string name = a, value;
        const auto eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        if (listed(switches, name)) {
            if (eq != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            out.flags[name] = "";
            continue;
        }
        if (!listed(with_value, name)) {
            error = "unknown option " + name;
            return false;
        }
        if (eq == std::string::npos) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        out.flags[name] = value;
    }
    return true;
}

bool to_long(const std::string& s, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace webcfg
