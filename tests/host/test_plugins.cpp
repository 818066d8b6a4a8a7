// Plug-in libraries for the host's loading tests. Each writes what the host
// calls to the file named by $HOST_TEST_PLUGIN_TRACE, one word a line;
// $HOST_TEST_PLUGIN_START_DELAY_MS makes the start callback slow.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fake_plugin.h"

namespace {
void trace(const char* word) {
    const char* path = std::getenv("HOST_TEST_PLUGIN_TRACE");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", word);
        std::fclose(f);
    }
}

class traced_plugin : public fake_plugin {
  public:
    bool init(const std::shared_ptr<hv::EventLoop>& loop) override {
        trace(loop->isRunning() ? "init-running" : "init");
        return iplugin::init(loop);
    }
    void after_loop_start_clbck() override {
        if (const char* ms = std::getenv("HOST_TEST_PLUGIN_START_DELAY_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
        trace(event_loop->isInLoopThread() ? "after_loop_start" : "after_loop_start-wrong-thread");
    }
    ~traced_plugin() override { trace("destroyed"); }
};
}  // namespace

extern "C" {
#if defined(TEST_PLUGIN_KIND_good)
iplugin* load() {
    trace("load");
    return new traced_plugin();
}
#elif defined(TEST_PLUGIN_KIND_null_load)
iplugin* load() {
    return nullptr;
}
#endif
void unload(iplugin* p) {
    trace("unload");
    delete p;
}
}
