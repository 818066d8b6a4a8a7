// Hot paths of the configuration plug-in.
//
//   BM_SendToChannel/N/S/log  one event text of S bytes delivered by the
//                             registry walk (deliver_to_all: foreach_channel
//                             and send_to_channel) to N registered channels,
//                             each really connected over a UNIX socket whose
//                             peer a reader thread drains. log 1: the debug
//                             lines are enabled (formatted, written to
//                             /dev/null); log 0: silent.
//   BM_AlarmIntake/S/log      NUL-terminated alarm texts of S bytes streamed
//                             into a server framed as the plug-in's alarm
//                             socket, each handed to on_alarm_message (no
//                             subscribers): the 1-byte delimiter cut, the
//                             handler's copy, its debug line and its check
//                             for a reload announcement.
//   BM_Cfgmgr2Json            cfgmgr2jsonString over the four commands.
//   BM_Alarm2Json/<kind>      alarm2jsonString for representative records.
//   BM_MessageRecordText/<kind>, BM_Event2JsonString/<kind>
//                             the length-aware maep entry point and the
//                             NUL-bounded one, on whole message records.
//
// The unpacker of the event library alone (4-byte delimiter, no handler) is
// measured by hv_bench's BM_DelimiterUnpack.
//
// Figures only: nothing is asserted.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm-handler.h"
#include "alarm-records.h"
#include "alarm_names.h"
#include "bench_support.h"
#include "config-plugin.h"
#include "hv/TcpServer.h"
#include "hv/hlog.h"
#include "lsyslog.h"

namespace {

// ---------------------------------------------------------------- helpers

std::string g_tmpdir;  // set by main
int g_devnull = -1;

std::string temp_path(const std::string& name) {
    std::string p = g_tmpdir + "/" + name;
    ::unlink(p.c_str());
    return p;
}

using bench::connect_unix;
using bench::wait_for;

void devnull_handler(int /*level*/, const char* buf, int len) {
    if (g_devnull >= 0) (void)!::write(g_devnull, buf, static_cast<size_t>(len));
}

// Both log sinks on (debug lines formatted; the logger's lines written to
// /dev/null, syslog(3) left out by LSYSLOG_SYSLOG=0) or both silent.
void set_logging(bool on) {
    SYSLOG_set_level(on ? 7 : 0);
    logger_set_handler(hv_default_logger(), on ? devnull_handler : nullptr);
    logger_set_level(hv_default_logger(), on ? LOG_LEVEL_DEBUG : LOG_LEVEL_SILENT);
}

struct LoggingScope {
    explicit LoggingScope(bool on) { set_logging(on); }
    ~LoggingScope() { set_logging(false); }
};

// An alarm event text of exactly `size` bytes (JSON, padded in a field).
std::string event_text(size_t size) {
    std::string head =
        R"({"type":1010,"name":"ALARM_WLC_AP_CLIENT_ASSOCIATED","info":[{"key":"clients","id":")";
    const std::string tail = R"("}]})";
    const size_t fixed = head.size() + tail.size();
    head.append(size > fixed ? size - fixed : 0, 'c');
    return head + tail;
}

// ------------------------------------------------ registry walk, N clients

// A plug-in with N registered channels, each the server side of a real
// UNIX-socket connection; one reader thread drains every client side.
class WalkRig {
  public:
    explicit WalkRig(int n) : path_(temp_path("clients.sock")) {
        plugin.init_unpack_settings_client();
        server_.onConnection = [this](const hv::SocketChannelPtr& ch) {
            if (ch->isConnected()) {
                plugin.add_channel(ch);
            } else {
                plugin.remove_channel(ch);
            }
        };
        server_.createsocket(-1, path_.c_str());
        server_.start(true);
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < n; ++i) {
            const int fd = connect_unix(path_);
            if (fd < 0) break;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
            fds_.push_back(fd);
        }
        ok_ = wait_for([&] { return plugin.channel_count() == static_cast<size_t>(n); },
                       std::chrono::seconds(20));
        reader_ = std::thread([this] { drain(); });
    }
    ~WalkRig() {
        stop_ = true;
        reader_.join();
        server_.stop(true);
        for (int fd : fds_) ::close(fd);
        ::close(epfd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

    config_plugin plugin;

  private:
    void drain() {
        std::vector<epoll_event> events(256);
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                for (;;) {
                    const ssize_t got = ::recv(events[i].data.fd, buf.data(), buf.size(), 0);
                    if (got <= 0) break;
                    received_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                }
            }
        }
    }

    std::string path_;
    hv::TcpServer server_;
    int epfd_ = -1;
    std::vector<int> fds_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    bool ok_ = false;
};

void BM_SendToChannel(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = event_text(static_cast<size_t>(state.range(1)));
    WalkRig rig(n);
    if (!rig.ok()) {
        state.SkipWithError("clients did not all connect");
        return;
    }
    const uint64_t per_walk = (text.size() + 4) * static_cast<uint64_t>(n);
    const uint64_t backlog = std::min<uint64_t>(32u << 20, (2u << 20) * static_cast<uint64_t>(n));
    uint64_t expected = 0;
    LoggingScope logging(state.range(2) != 0);
    for (auto _ : state) {
        rig.plugin.deliver_to_all(text);
        expected += per_walk;
        // Keep every peer far below its output limit (16 MiB): at most
        // about 2 MiB waiting per client (32 MiB in all), then let the
        // reader catch up, off the clock.
        if (expected - rig.received() > backlog) {
            state.PauseTiming();
            const bool caught_up = wait_for([&] { return expected - rig.received() < backlog / 8; },
                                            std::chrono::seconds(20));
            state.ResumeTiming();
            if (!caught_up) {
                state.SkipWithError("the clients stopped reading");
                break;
            }
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool all = wait_for([&] { return rig.received() >= expected; }, std::chrono::seconds(30));
    state.counters["drain_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!all) state.SkipWithError("not every byte reached the clients");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_SendToChannel)
    ->ArgNames({"N", "S", "log"})
    ->ArgsProduct({{1, 10, 100, 1000}, {256, 2048}, {0}})
    ->Args({100, 256, 1})
    ->Args({100, 2048, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// --------------------------------------------------- alarm socket intake

void BM_AlarmIntake(benchmark::State& state) {
    config_plugin plugin;
    plugin.init_unpack_settings_vorn();
    const std::string path = temp_path("alarm.sock");
    hv::TcpServer server;
    server.setUnpack(&plugin.alarm_unpack_setting);
    std::atomic<uint64_t> packages{0};
    server.onMessage = [&](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
        HBuf view(buf->data(), buf->size());
        plugin.on_alarm_message(ch, &view);
        packages.fetch_add(1, std::memory_order_relaxed);
    };
    server.createsocket(-1, path.c_str());
    server.start(true);
    const int fd = connect_unix(path);
    std::string pkg = event_text(static_cast<size_t>(state.range(0)));
    pkg.push_back('\0');
    std::string block;
    while (block.size() + pkg.size() <= (1u << 20)) block += pkg;
    const uint64_t per_block = block.size() / pkg.size();
    uint64_t expected = 0;
    LoggingScope logging(state.range(1) != 0);
    for (auto _ : state) {
        for (size_t off = 0; off < block.size();) {
            const ssize_t n = ::send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        expected += per_block;
        if (!wait_for([&] { return packages.load() >= expected; }, std::chrono::seconds(20))) {
            state.SkipWithError("packages lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.size()));
    ::close(fd);
    server.stop(true);
    ::unlink(path.c_str());
}
BENCHMARK(BM_AlarmIntake)
    ->ArgNames({"S", "log"})
    ->ArgsProduct({{256, 2048}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------- converters

void BM_Cfgmgr2Json(benchmark::State& state) {
    static const int kCommands[] = {kCmdCfgmgrApplied, kCmdCfgmgrRestore, kCmdCfgmgrRollback,
                                    kCmdCfgmgrConfirm};
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        std::string text = cfgmgr2jsonString(kCommands[i++ & 3]);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Cfgmgr2Json);

struct AlarmCase {
    const char* label;
    uint32_t code;
    int32_t time_before_reload;
    const char* ap_id;
    std::string message_text;
};

std::vector<AlarmCase> alarm_cases() {
    return {
        {"plain_cold_start", ALARM_CODE_SYS_COLD_START, 0, "", ""},
        {"ap_up", ALARM_CODE_WLC_AP_UP, 0, "ap-0042-lobby", ""},
        {"client_associated", ALARM_CODE_WLC_AP_CLIENT_ASSOCIATED, 0, "ap-0042-lobby",
         R"({"client_mac":"00:11:22:33:44:55","ssid":"corp","rssi":-61})"},
        {"shutdown_timer", ALARM_CODE_ENVMON_SHUTDOWN_TIMER, 1700000000, "", ""},
        {"techsupport_success", ALARM_CODE_WLC_AP_TECHSUPPORT_DOWNLOAD_SUCCESS, 0, "ap-7",
         R"({"file":"/tmp/ts-ap-7.tar.gz","size":1048576,"sha256":")" + std::string(64, 'f') +
             R"("})"},
        {"traffic_dump_1k", ALARM_CODE_WLC_TRAFFIC_DUMP_STARTED, 0, "",
         R"({"progress":[)" +
             [] {
                 std::string s;
                 for (int i = 0; i < 60; ++i) s += (i ? "," : "") + std::to_string(i * 1234567);
                 return s;
             }() +
             R"(],"note":")" + std::string(400, 'n') + R"("})"},
        {"unknown_code", 999999u, 0, "", ""},
    };
}

void BM_Alarm2Json(benchmark::State& state, const std::vector<uint8_t>& record) {
    const auto* alarm = reinterpret_cast<const alarm_s*>(record.data());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = alarm2jsonString(alarm);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_MessageRecordText(benchmark::State& state, const std::vector<uint8_t>& message) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = alarm_events::message_record_text(message.data(), message.size());
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Event2JsonString(benchmark::State& state, std::vector<uint8_t> message) {
    auto* record = reinterpret_cast<message_s*>(message.data());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = event2jsonString(record);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A message record: the bytes of records::build_message, spelled out here
// because g++ 12 at -O2 takes its vector insert for an out-of-bounds copy
// (-Warray-bounds).
std::vector<uint8_t> message_record(uint16_t command, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out(kMessageHeaderSize + payload.size(), 0);
    out[0] = static_cast<uint8_t>(command >> 8);
    out[1] = static_cast<uint8_t>(command & 0xFF);
    if (!payload.empty())
        std::memcpy(out.data() + kMessageHeaderSize, payload.data(), payload.size());
    return out;
}

void register_converters() {
    for (const auto& c : alarm_cases()) {
        const auto record =
            records::build_alarm(c.code, c.time_before_reload, c.ap_id, c.message_text);
        benchmark::RegisterBenchmark((std::string("BM_Alarm2Json/") + c.label).c_str(),
                                     BM_Alarm2Json, record);
    }
    struct MessageCase {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    const auto cases = alarm_cases();
    const std::vector<MessageCase> messages = {
        {"cfgmgr_applied", message_record(kCmdCfgmgrApplied)},
        {"alarm_client_associated",
         message_record(kCmdAlarm, records::build_alarm(cases[2].code, 0, cases[2].ap_id,
                                                        cases[2].message_text))},
        {"alarm_shutdown_timer",
         message_record(kCmdAlarm, records::build_alarm(cases[3].code, 1700000000, "", ""))},
        {"other_command", message_record(1234, std::vector<uint8_t>(64, 0))},
    };
    for (const auto& m : messages) {
        benchmark::RegisterBenchmark((std::string("BM_MessageRecordText/") + m.label).c_str(),
                                     BM_MessageRecordText, m.bytes);
        benchmark::RegisterBenchmark((std::string("BM_Event2JsonString/") + m.label).c_str(),
                                     BM_Event2JsonString, m.bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can read them: the system log's level and sink are
    // taken from the environment once per process.
    ::setenv("LSYSLOG_LEVEL", "0", 1);
    ::setenv("LSYSLOG_SYSLOG", "0", 1);
    logger_set_level(hv_default_logger(), LOG_LEVEL_SILENT);
    g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    char tmpl[] = "/tmp/plugin-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("plugin_bench: cannot make a temporary directory in /tmp");
        return 1;
    }
    g_tmpdir = tmpl;

    register_converters();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::rmdir(tmpl);
    if (g_devnull >= 0) ::close(g_devnull);
    return 0;
}
