// Write path and framing of the event library layer.
//
//   BM_FanOut/N/shared one message written to N channels per iteration from a
//                      thread that is not the channels' loop (as a registry
//                      walk does); readers drain all N peers. shared 0: the
//                      bytes are copied into each channel's output; 1: one
//                      SharedSlice per message, queued by reference.
//   BM_FanOutThreads   the same fan-out from 4 writer threads at once.
//   BM_DelimiterUnpack a publisher streams 100-byte packages; the server cuts
//                      them at the client delimiter (client_stream.h).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client_stream.h"
#include "hv/SharedSlice.h"
#include "hv/TcpServer.h"
#include "hv/hlog.h"

namespace {

// Each benchmark here starts an in-process TcpServer on a UNIX socket, connects its own peers and
// compares a running total of what it sent with a counter advanced on another thread. The fan-out
// cases share FanOutRig: its constructor returns after waiting for the connections, the benchmark
// thread writes to the collected channels, and the rig's reader thread counts the bytes arriving
// at the peers. The unpack case runs the other way, sending from the client and counting packages
// in the server's callback. Totals must start from zero together with the rig or server they are
// compared with.
std::string bench_path(const char* name) {
    std::string p = "/tmp/hv-bench-" + std::to_string(::getpid()) + "-" + name + ".sock";
    // A socket file left at this path would make the next bind fail, and the name repeats within a
    // process because it depends only on pid and label.
    std::remove(p.c_str());
    return p;
}

using bench::connect_unix;
using bench::wait_for;

// A server with N connected peers whose bytes a reader thread drains.
class FanOutRig {
  public:
    explicit FanOutRig(int n) : path_(bench_path("fanout")) {
        server_.createsocket(-1, path_.c_str());
        server_.onConnection = [this](const hv::SocketChannelPtr& ch) {
            // The callback runs on a server thread while the constructor polls the vector's size,
            // so both sides take the lock.
            std::lock_guard<std::mutex> lock(m_);
            if (ch->isConnected()) channels_.push_back(ch);
        };
        server_.start(true);
        for (int i = 0; i < n; ++i) fds_.push_back(connect_unix(path_));
        wait_for(
            [&] {
                std::lock_guard<std::mutex> lock(m_);
                return channels_.size() == static_cast<size_t>(n);
            },
            std::chrono::seconds(10));
        // Started only once fds_ is complete, because drain() builds its poll set from it a single
        // time.
        reader_ = std::thread([this] { drain(); });
    }
    // The reader is joined before the descriptors it polls are closed, and the server is stopped
    // while the members its callback uses still exist.
    ~FanOutRig() {
        stop_ = true;
        reader_.join();
        server_.stop(true);
        for (int fd : fds_) ::close(fd);
        std::remove(path_.c_str());
    }
    // Returned without the lock: the vector grows only when a peer connects, and the constructor
    // has already waited for all n.
    const std::vector<hv::SocketChannelPtr>& channels() const { return channels_; }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

  private:
    void drain() {
        std::vector<pollfd> pfds;
        for (int fd : fds_) pfds.push_back(pollfd{fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            // The 50 ms timeout bounds how long a quiet reader takes to notice stop_.
            if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
            for (auto& p : pfds) {
                if (!(p.revents & POLLIN)) continue;
                // One read of at most 64 KiB per ready peer keeps a busy one from starving the
                // rest; poll reports leftover bytes again on the next round.
                ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        }
    }

    std::string path_;
    hv::TcpServer server_;
    std::mutex m_;
    std::vector<hv::SocketChannelPtr> channels_;
    std::vector<int> fds_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
};

// The client delimiter, which ends every event and package here.
const std::string kDelimiter(client_stream::kDelimiter, client_stream::kDelimiterSize);
const std::string kEvent = std::string(200, 'e') + kDelimiter;

void BM_FanOut(benchmark::State& state) {
    FanOutRig rig(static_cast<int>(state.range(0)));
    const bool shared = state.range(1) != 0;
    const auto& chans = rig.channels();
    uint64_t expected = 0;
    for (auto _ : state) {
        if (shared) {
            // Built inside the timed loop, so the shared figure includes creating the slice once
            // per message.
            const hv::SharedSlice frame = hv::share(kEvent.data(), kEvent.size());
            for (const auto& ch : chans) ch->write(frame);
        } else {
            for (const auto& ch : chans) ch->write(kEvent);
        }
        expected += kEvent.size() * chans.size();
        // Keep each peer below its output limit: let readers catch up now and then.
        if (expected - rig.received() > (8u << 20)) {
            // The backlog is summed over all peers, with a gap between the 8 MiB trigger and the 1
            // MiB resume point so that pauses stay rare. With 1000 channels an iteration adds
            // 204,000 bytes, so an undrained backlog first triggers this on the 42nd.
            state.PauseTiming();
            wait_for([&] { return expected - rig.received() < (1u << 20); },
                     std::chrono::seconds(10));
            state.ResumeTiming();
        }
    }
    // Writes may return before the bytes reach the peers; the remaining delivery time is reported
    // separately as drain_ms.
    const auto t0 = std::chrono::steady_clock::now();
    wait_for([&] { return rig.received() >= expected; }, std::chrono::seconds(20));
    state.counters["drain_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // An item is one channel write, not one message.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chans.size()));
    state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"N", "shared"})
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Four threads fan out to the same channels at once.
FanOutRig* g_rig = nullptr;
std::atomic<uint64_t> g_expected{0};

void BM_FanOutThreads(benchmark::State& state) {
    if (state.thread_index() == 0) g_rig = new FanOutRig(static_cast<int>(state.range(0)));
    // benchmark synchronises the threads before the loop starts.
    for (auto _ : state) {
        for (const auto& ch : g_rig->channels()) ch->write(kEvent);
        // fetch_add returns the old total, so the amount is added again to get the total including
        // this write: 20,400 after the first one to 100 channels.
        uint64_t e = g_expected.fetch_add(kEvent.size() * g_rig->channels().size()) +
                     kEvent.size() * g_rig->channels().size();
        if (e - g_rig->received() > (8u << 20)) {
            state.PauseTiming();
            // Reloads the total on each check, since the other writers may still be adding to it.
            wait_for([&] { return g_expected.load() - g_rig->received() < (1u << 20); },
                     std::chrono::seconds(10));
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(g_rig->channels().size()));
    if (state.thread_index() == 0) {
        wait_for([&] { return g_rig->received() >= g_expected.load(); }, std::chrono::seconds(20));
        delete g_rig;
        g_rig = nullptr;
        // The function is run again with other iteration counts, and each new rig counts received
        // bytes from zero.
        g_expected = 0;
    }
}
BENCHMARK(BM_FanOutThreads)->Arg(100)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DelimiterUnpack(benchmark::State& state) {
    const std::string path = bench_path("unpack");
    hv::TcpServer server;
    server.createsocket(-1, path.c_str());
    unpack_setting_t s;
    s.mode = UNPACK_BY_DELIMITER;
    s.delimiter_bytes = static_cast<unsigned short>(kDelimiter.size());
    std::memcpy(s.delimiter, kDelimiter.data(), kDelimiter.size());
    server.setUnpack(&s);
    std::atomic<uint64_t> packages{0};
    server.onMessage = [&](const hv::SocketChannelPtr&, hv::Buffer*) {
        packages.fetch_add(1, std::memory_order_relaxed);
    };
    server.start(true);
    const int fd = connect_unix(path);
    const std::string pkg =
        std::string(static_cast<size_t>(state.range(0)) - kDelimiter.size(), 'p') + kDelimiter;
    std::string block;
    while (block.size() + pkg.size() <= (1u << 20)) block += pkg;
    const uint64_t per_block = block.size() / pkg.size();
    uint64_t expected = 0;
    for (auto _ : state) {
        for (size_t off = 0; off < block.size();) {
            ssize_t n = ::send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        expected += per_block;
        wait_for([&] { return packages.load() >= expected; }, std::chrono::seconds(10));
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.size()));
    ::close(fd);
    server.stop(true);
    std::remove(path.c_str());
}
BENCHMARK(BM_DelimiterUnpack)->Arg(100)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    logger_set_level(hv_default_logger(), LOG_LEVEL_WARN);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so anything left over ends the run before a
    // benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
