// Loads libconfig-plugin.so with dlopen(RTLD_NOW) the way a device does,
// against the minimal device libraries alone: every undefined symbol must
// be bound at once, so an import that the device's libraries do not export
// fails the load, naming the symbol.
//
//   device_load PLUGIN DEVICE_LIBRARY...
//
// The device libraries are loaded first, by path; the plug-in's NEEDED
// entries of the same sonames then bind to them, not to our full stand-ins.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int collect(dl_phdr_info* info, size_t, void* out) {
    if (info->dlpi_name && *info->dlpi_name)
        static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: device_load PLUGIN DEVICE_LIBRARY...\n");
        return 2;
    }
    std::vector<std::string> device(argv + 2, argv + argc);
    for (const auto& lib : device) {
        if (!dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            std::fprintf(stderr, "device_load: cannot load the device library %s: %s\n",
                         lib.c_str(), dlerror());
            return 1;
        }
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr,
                     "device_load: the plug-in does not load against the device's libraries "
                     "alone: %s\n",
                     dlerror());
        return 1;
    }
    int status = 0;
    for (const char* entry :
         {"load", "unload", "peers_generate", "peers_lookup", "peers_lookup2",
          "alarm_handler_server", "stop_alarm_handler_server", "event2jsonString"}) {
        if (!dlsym(plugin, entry)) {
            std::fprintf(stderr, "device_load: the plug-in does not export %s\n", entry);
            status = 1;
        }
    }

    // Each device soname is the minimal library, never a second copy found
    // through the plug-in's search path.
    std::vector<std::string> loaded;
    dl_iterate_phdr(collect, &loaded);
    for (const auto& object : loaded) {
        for (const auto& lib : device) {
            if (base_name(object) == base_name(lib) && object != lib) {
                std::fprintf(stderr, "device_load: %s was loaded besides the minimal %s\n",
                             object.c_str(), lib.c_str());
                status = 1;
            }
        }
    }
    std::printf("device_load: %s loaded with RTLD_NOW; objects in the process:\n", argv[1]);
    for (const auto& object : loaded) std::printf("  %s\n", object.c_str());
    return status;
}
