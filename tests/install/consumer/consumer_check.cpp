// Loads the consumer's plug-in the way the host does, checks the installed
// libconfig-plugin.so's entry points, and calls its peer directory.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iplugin.h"
#include "peers.h"

namespace {
// Failed checks are counted instead of ending the run, so one run reports each failure it reaches,
// and main turns a nonzero count into exit status 1.
int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "consumer_check: FAILED: %s\n", what.c_str());
        ++failures;
    }
}

using load_fn = iplugin* (*)();
using unload_fn = void (*)(iplugin*);

void check_hello_plugin() {
    void* handle = dlopen(HELLO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    // The message is built even when dlopen succeeds, and dlerror() may then return null, which
    // cannot be appended to a std::string. Hence it is called only for a null handle.
    check(handle != nullptr, std::string("dlopen " HELLO_PLUGIN ": ") + (handle ? "" : dlerror()));
    if (!handle) return;
    auto load = reinterpret_cast<load_fn>(dlsym(handle, "load"));
    auto unload = reinterpret_cast<unload_fn>(dlsym(handle, "unload"));
    check(load && unload, "hello_plugin exports load and unload");
    if (load && unload) {
        iplugin* plugin = load();
        nlohmann::json request{{"method", "ping"}};
        // Null server and channel will do here because hello_plugin's execute uses neither
        // argument.
        const auto reply = plugin->execute(nullptr, nullptr, request);
        check(reply == nlohmann::json({{"hello", "ping"}, {"channels", 0}}),
              "execute answers: " + reply.dump());
        nlohmann::json empty = nlohmann::json::object();
        const auto error = plugin->execute(nullptr, nullptr, empty);
        check(error == nlohmann::json::parse(R"({"error":{"code":1,"message":"no method"}})"),
              "common error reply: " + error.dump());
        // The plug-in has to be destroyed before dlclose, since its virtual functions and the
        // unload code live in the library being closed.
        unload(plugin);
    }
    dlclose(handle);
}

void check_installed_plugin(const char* dir) {
    void* handle = dlopen(INSTALLED_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    check(handle != nullptr,
          std::string("dlopen " INSTALLED_PLUGIN ": ") + (handle ? "" : dlerror()));
    if (handle) {
        check(dlsym(handle, "load") && dlsym(handle, "unload"),
              "libconfig-plugin.so exports load and unload");
        dlclose(handle);
    }
    // Linked directly: the peer directory it exports.
    const std::string file = std::string(dir) + "/peers";
    // Writes the directory that the lookup below reads back, so the scratch directory must already
    // exist.
    const vorn_result_t written = peers_generate(file.c_str());
    check(written.ok, "peers_generate " + file);
    peer_s peer{};
    // The comparison is bounded by the field size because a name that fills the field carries no
    // terminating NUL.
    check(peers_lookup2(file.c_str(), &peer, 60) &&
              std::strncmp(peer.peer_name, "webs", sizeof peer.peer_name) == 0,
          "peer 60 is 'webs' in " + file);
}
}  // namespace

int main(int argc, char** argv) {
    // Status 2 marks wrong usage, as distinct from 1 for a failed check.
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer_check SCRATCH_DIR\n");
        return 2;
    }
    check_hello_plugin();
    check_installed_plugin(argv[1]);
    if (failures == 0) std::printf("consumer_check: ok\n");
    return failures == 0 ? 0 : 1;
}
