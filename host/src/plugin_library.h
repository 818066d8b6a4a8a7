#pragma once
// A plug-in library loaded with dlopen, and its two entry points
// `iplugin* load()` and `void unload(iplugin*)` (C linkage).
//
// Thread rules: owning thread only.

#include <memory>
#include <string>

class iplugin;

namespace webconfigd {

class plugin_library {
  public:
    ~plugin_library();
    plugin_library(const plugin_library&) = delete;
    plugin_library& operator=(const plugin_library&) = delete;

    // Opens the library and finds both entry points; nothing (and `error`
    // says why) when the file cannot be loaded or lacks one of them.
    static std::unique_ptr<plugin_library> open(const std::string& path, std::string& error);

    // Calls load(); nullptr (and `error`) when it returns null or throws.
    iplugin* create(std::string& error);
    // Calls unload(plugin).
    void destroy(iplugin* plugin);

    const std::string& path() const { return path_; }

  private:
    plugin_library() = default;
    typedef iplugin* (*load_fn)();
    typedef void (*unload_fn)(iplugin*);

    std::string path_;
    void* handle_ = nullptr;
    load_fn load_ = nullptr;
    unload_fn unload_ = nullptr;
};

}  // namespace webconfigd
