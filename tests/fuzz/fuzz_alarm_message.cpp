// Fuzz target: what a publisher writes on the alarm socket, through the
// alarm message handler (one whole message, its terminator included, as an
// HBuf over a heap block of exactly its size). No client channel is
// registered, so the delivery walks are empty and the fuzzing goes to the
// handler's own parsing: the log line, the text less its terminator and the
// reading of a "system-reload" announcement.
//
// Besides "no crash, no read past the end": a text that does not contain
// "system-reload" never changes the reload deadline.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config-plugin.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

namespace {
config_plugin* g_plugin = nullptr;
constexpr int64_t kUntouched = 0x5a5a5a5a5a5aLL;  // no 32-bit value widens to it
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::quiet_logs();
    // Never started: no servers, no bridge thread, no timers.
    g_plugin = new config_plugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzsupport::heap_bytes message = fuzzsupport::exact_copy(data, size);
    HBuf buf(message.get(), size);
    reload_deadline.store(kUntouched);
    g_plugin->on_alarm_message(std::shared_ptr<hv::SocketChannel>(), &buf);
    const std::string text(reinterpret_cast<const char*>(data), size ? size - 1 : 0);
    if (text.find("system-reload") == std::string::npos)
        FUZZ_CHECK(reload_deadline.load() == kUntouched, "deadline changed to %lld",
                   static_cast<long long>(reload_deadline.load()));
    return 0;
}
