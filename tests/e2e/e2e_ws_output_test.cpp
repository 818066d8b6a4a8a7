// Output to WebSocket clients, end to end: every client gets every event
// whole and byte for byte, a client that does not read is closed over its limit
// without taking the daemon's memory with it, and the process-wide ceiling
// (which counts an event shared by many clients once) closes the clients that
// hold the most first, WebSocket and socket clients alike.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e_support.h"
#include "shared_device.h"
#include "socket_read.h"
#include "unix_socket.h"
#include "ws_client.h"

using namespace e2e;

namespace {

// One connection to the alarm socket, kept for many events.
class alarm_publisher {
  public:
    alarm_publisher() {
        fd_ = cp::connect_unix(devpaths::resolve(devpaths::kAlarmSocket)).release();
        ok_ = fd_ >= 0;
        ok_ = ok_ && testsupport::read_bytes(fd_, 4).size() == 4;
    }
    ~alarm_publisher() { ::close(fd_); }
    bool send(const std::string& text) {
        if (!ok_) return false;
        const std::string msg = text + '\0';
        size_t off = 0;
        while (off < msg.size()) {
            const ssize_t n = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// An event text of exactly `size` bytes (at least 64) that names its series and number.
std::string event(const std::string& series, int seq, size_t size) {
    std::string t = "{\"info\":[],\"name\":\"" + series +
                    "\",\"type\":1,\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    t.append(size - t.size() - 2, 'x');
    return t + "\"}";
}

bool is_of(const std::string& text, const std::string& series) {
    return text.find("\"name\":\"" + series + "\"") != std::string::npos;
}

// webconfigd again, with these flags (each test sets its own limits).
void restart_host(std::vector<std::string> args) {
    ASSERT_EQ(g_device->stop_host(), 0);
    g_device->host_args = std::move(args);
    ASSERT_TRUE(g_device->start_host());
}

void log_in_and_subscribe(session_client& c) {
    const json r = c.login(kAlice);
    EXPECT_TRUE(r.contains("data")) << r.dump();
    EXPECT_EQ(c.call({{"method", "subscribe"}, {"sub_id", 1}}), json({{"sub_id", 1}}));
}

std::unique_ptr<ws_client> subscriber(int receive_buffer = 0) {
    auto c = std::make_unique<ws_client>(g_device->http_port(), receive_buffer);
    log_in_and_subscribe(*c);
    return c;
}

// A client of webconfigd's UNIX socket.
std::unique_ptr<socket_client> socket_subscriber() {
    auto c = std::make_unique<socket_client>(g_device->socket());
    EXPECT_TRUE(c->connected);
    log_in_and_subscribe(*c);
    return c;
}

// What webconfigd has logged since `from` (a size of the log seen before).
std::string host_log_since(size_t from) {
    const std::string log = testsupport::read_file(testsupport::root() + "/webconfigd.log");
    return from < log.size() ? log.substr(from) : std::string();
}
size_t host_log_size() {
    return testsupport::read_file(testsupport::root() + "/webconfigd.log").size();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The next message of `series` (others are the plug-in's own events).
std::optional<std::string> next_of(session_client& c, const std::string& series) {
    for (;;) {
        auto m = c.next(10s);
        if (!m || is_of(*m, series)) return m;
    }
}

// Events published just before a client subscribed may still have been on
// their way through the plug-in then and reach it too: what it gets of
// `series` starts at or before `from` and has no gap up to `upto` (not
// included).
void expect_events_from(session_client& c, const std::string& series, int from, int upto,
                        size_t size) {
    auto m = next_of(c, series);
    ASSERT_TRUE(m) << "no event reached the client";
    const int first_seen = nlohmann::json::parse(*m).at("seq").get<int>();
    ASSERT_LE(first_seen, from);
    for (int k = first_seen; k < upto; ++k) {
        if (k > first_seen) m = next_of(c, series);
        ASSERT_TRUE(m) << "event " << k;
        // Not ASSERT_EQ: the texts may be 64 KiB each.
        ASSERT_TRUE(*m == event(series, k, size)) << "event " << k << " differs";
    }
}

struct proc_mem {
    double rss_mb = -1, peak_mb = -1;
};
proc_mem host_memory() {
    std::ifstream in("/proc/" + std::to_string(g_device->host_pid()) + "/status");
    proc_mem m;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss_mb = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) m.peak_mb = std::stod(line.substr(6)) / 1024;
    }
    return m;
}

// The allocators of the sanitizers keep freed memory on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif
#else
constexpr bool kMemoryFiguresHold = true;
#endif

TEST(WebSocketOutput, EveryClientGetsEveryEventWholeAcrossFrameLengthForms) {
    // Two server threads: the clients' sends run side by side.
    restart_host({"--io-threads", "2"});
    std::vector<std::unique_ptr<ws_client>> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(subscriber());
    // Around each change of the frame header's length field.
    const size_t sizes[] = {64, 125, 126, 127, 65535, 65536, 65537, 300000, 70};
    std::vector<std::string> sent;
    alarm_publisher pub;
    for (size_t size : sizes) {
        sent.push_back(event("WHOLE", static_cast<int>(sent.size()), size));
        ASSERT_TRUE(pub.send(sent.back()));
    }
    for (size_t i = 0; i < clients.size(); ++i)
        for (size_t k = 0; k < sent.size(); ++k) {
            const auto m = next_of(*clients[i], "WHOLE");
            ASSERT_TRUE(m) << "client " << i << " event " << k;
            ASSERT_EQ(m->size(), sent[k].size()) << "client " << i << " event " << k;
            ASSERT_TRUE(*m == sent[k]) << "client " << i << " event " << k;
        }
}

TEST(WebSocketOutput, ClientThatDoesNotReadIsCutAtItsLimitAndItsMemoryComesBack) {
    restart_host({});  // 16 MiB per client, 256 MiB in all
    auto stalled = subscriber(4096);
    auto reader = subscriber();
    const proc_mem before = host_memory();

    // The reader drains while the events go out; it must get all of them.
    std::atomic<int> published{-1};
    std::atomic<int> received{0};
    std::string failure;
    std::thread drain([&] {
        for (int k = 0;; ++k) {
            const int total = published.load();
            if (total >= 0 && k == total) return;
            const auto m = next_of(*reader, "STALL");
            if (!m || !is_of(*m, "STALL") ||
                m->find("\"seq\":" + std::to_string(k) + ",") == std::string::npos) {
                failure = "event " + std::to_string(k) + ": " + (m ? m->substr(0, 80) : "none");
                return;
            }
            received = k + 1;
        }
    });
    // 64 KiB events until the stalled client is closed over its limit (its limit is 16 MiB;
    // the kernel holds a few MiB more), at most 64 MiB.
    alarm_publisher pub;
    int n = 0;
    for (; n < 1024 && !stalled->hung_up(); ++n) {
        ASSERT_TRUE(pub.send(event("STALL", n, 64 * 1024)));
        if (n % 16 == 15) {
            // Stay near the reader, so that only the stalled client piles up
            // (and the ceiling is not reached).
            testsupport::wait_until([&] { return received.load() + 16 >= n; }, 10s);
        }
    }
    published = n;
    drain.join();
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(received.load(), n);
    EXPECT_TRUE(testsupport::wait_until([&] { return stalled->hung_up(); }, 5s))
        << "the client that does not read was not closed over its limit after " << n
        << " events of 64 KiB";
    EXPECT_NE(testsupport::read_file(testsupport::root() + "/webconfigd.log")
                  .find("more than 16777216 bytes waiting; closing it"),
              std::string::npos);
    if (kMemoryFiguresHold) {
        // One client's queue at most, and the events are shared by both.
        EXPECT_LT(host_memory().peak_mb - before.rss_mb, 16 + 24);
        EXPECT_TRUE(
            testsupport::wait_until([&] { return host_memory().rss_mb < before.rss_mb + 8; }, 5s))
            << "RSS " << host_memory().rss_mb << " MB, " << before.rss_mb << " MB before";
    }
}

TEST(WebSocketOutput, PastTheCeilingTheClientHoldingMostIsCutFirst) {
    // One client may hold 64 MiB, all together 24 MiB. Two clients that do
    // not read: the first falls 16 MiB behind before the second subscribes,
    // then both fall 12 MiB further. The frames they share count once, so
    // what the first holds (28 MiB, less the little the kernel holds) passes
    // the ceiling: it goes, and what the second holds (12 MiB at most) is
    // below it; the second stays and gets everything.
    const size_t kCeiling = 24u << 20;
    restart_host({"--ws-output-limit", "64M", "--max-output-total", "24M"});
    auto first = subscriber(4096);
    alarm_publisher pub;
    int seq = 0;
    const size_t size = 64 * 1024;
    for (int i = 0; i < 16 * 16; ++i) ASSERT_TRUE(pub.send(event("CEIL", seq++, size)));
    auto second = subscriber(4096);
    const int second_from = seq;
    for (int i = 0; i < 12 * 16; ++i) ASSERT_TRUE(pub.send(event("CEIL", seq++, size)));

    EXPECT_TRUE(testsupport::wait_until([&] { return first->hung_up(); }, 5s))
        << "the client holding the most was not closed over the ceiling";
    EXPECT_FALSE(second->hung_up());
    EXPECT_NE(testsupport::read_file(testsupport::root() + "/webconfigd.log")
                  .find("more than " + std::to_string(kCeiling) + " bytes waiting; closing it"),
              std::string::npos);
    expect_events_from(*second, "CEIL", second_from, seq, size);
}

TEST(OutputCeiling, ClientsHoldingTheSameEventsAreNotCutWhileTheProcessHoldsLittle) {
    // 8 WebSocket and 8 socket clients that do not read fall 2 MiB behind
    // on the same events: client by client that is more than 24 MiB, but
    // the process holds the events once for the sockets and once as frames
    // (about 4 MiB), below the 8 MiB ceiling. None is closed.
    restart_host({"--max-output-total", "8M"});
    const size_t log_from = host_log_size();
    std::vector<std::unique_ptr<session_client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(subscriber(4096));
        clients.push_back(socket_subscriber());
    }
    alarm_publisher pub;
    const int kEvents = 1024;
    const size_t size = 2048;
    for (int k = 0; k < kEvents; ++k) ASSERT_TRUE(pub.send(event("SHARED", k, size)));
    // A client closed over its limit would miss the later events.
    for (size_t i = 0; i < clients.size(); ++i)
        for (int k = 0; k < kEvents; ++k) {
            const auto m = next_of(*clients[i], "SHARED");
            ASSERT_TRUE(m) << "client " << i << " (" << (i % 2 ? "socket" : "WebSocket")
                           << "), event " << k;
            ASSERT_TRUE(*m == event("SHARED", k, size)) << "client " << i << ", event " << k;
        }
    const std::string log = host_log_since(log_from);
    EXPECT_EQ(log.find("bytes waiting; closing it"), std::string::npos);
    EXPECT_EQ(log.find("peer does not read"), std::string::npos);
}

TEST(OutputCeiling, PastTheCeilingTheSocketClientHoldingMostIsCutFirst) {
    // All together 8 MiB. Two socket clients that do not read: the first
    // falls 6 MiB behind before the second subscribes, then both fall 4 MiB
    // further. A socket client keeps 64 separate events by reference and
    // copies the rest, so what the first holds alone passes the ceiling: it
    // goes with the channel's line, the second (4 MiB at most) stays.
    const size_t kCeiling = 8u << 20;
    restart_host({"--max-output-total", "8M"});
    const size_t log_from = host_log_size();
    auto first = socket_subscriber();
    alarm_publisher pub;
    int seq = 0;
    const size_t size = 64 * 1024;
    for (int i = 0; i < 6 * 16; ++i) ASSERT_TRUE(pub.send(event("SCEIL", seq++, size)));
    auto second = socket_subscriber();
    const int second_from = seq;
    for (int i = 0; i < 4 * 16; ++i) ASSERT_TRUE(pub.send(event("SCEIL", seq++, size)));

    expect_events_from(*second, "SCEIL", second_from, seq, size);
    // The first gets the start of its queue, then the end of the stream.
    int got = 0;
    while (next_of(*first, "SCEIL")) ++got;
    EXPECT_LT(got, seq) << "the client holding the most was not closed over the ceiling";
    EXPECT_EQ(count_of(host_log_since(log_from), "peer does not read, output limit of " +
                                                     std::to_string(kCeiling) +
                                                     " bytes reached, closing the connection"),
              1u);
    // The line names the client as the daemon's own lines do (this process).
    EXPECT_EQ(
        count_of(host_log_since(log_from), "(unix, uid " + std::to_string(getuid()) + " pid " +
                                               std::to_string(getpid()) + "): peer does not read"),
        1u)
        << host_log_since(log_from);
}

}  // namespace
