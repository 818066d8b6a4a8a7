/*
 * Binds a plug-in's two C entry points at run time and puts calls to them behind a C++ object.
 * open() either returns an object with both function pointers set or nothing, so create() and
 * destroy() call through them unchecked. Failures come back as text in error, including exceptions
 * thrown by the plug-in's load().
 */
#include "plugin_library.h"

#include <dlfcn.h>

#include <exception>

namespace webconfigd {

plugin_library::~plugin_library() {
    // The library stays mapped: threads that the plug-in started may still
    // be on their way out of its code when the process ends.
}

std::unique_ptr<plugin_library> plugin_library::open(const std::string& path, std::string& error) {
    dlerror();
    // RTLD_NOW makes unresolved functions fail here, with a message, instead of at their first
    // call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Kept in a variable because reading dlerror() also clears it.
        const char* why = dlerror();
        error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    std::unique_ptr<plugin_library> lib(new plugin_library());
    lib->path_ = path;
    lib->handle_ = handle;
    lib->load_ = reinterpret_cast<load_fn>(dlsym(handle, "load"));
    lib->unload_ = reinterpret_cast<unload_fn>(dlsym(handle, "unload"));
    if (!lib->load_ || !lib->unload_) {
        error = "plug-in " + path + " has no '" + (lib->load_ ? "unload" : "load") +
                "' entry point (is it a plug-in library?)";
        // Closed by hand, since the destructor leaves the handle open.
        dlclose(handle);
        return nullptr;
    }
    return lib;
}

iplugin* plugin_library::create(std::string& error) {
    iplugin* p = nullptr;
    try {
        p = load_();
    } catch (const std::exception& e) {
        error = "load() of plug-in " + path_ + " failed: " + e.what();
        return nullptr;
    } catch (...) {
        error = "load() of plug-in " + path_ + " failed";
        return nullptr;
    }
    if (!p) error = "load() of plug-in " + path_ + " returned no instance";
    return p;
}

void plugin_library::destroy(iplugin* plugin) {
    unload_(plugin);
}

}  // namespace webconfigd
