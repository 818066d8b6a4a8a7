// Slow and dead consumers: webconfigd with the plug-in, ten healthy
// subscribed clients, one subscribed client that never reads and clients
// that leave in the middle of an event, while a publisher sends a stream of
// 1 KiB events on the alarm socket.
//
// CI runs 20,000 events (20 MiB, past the 16 MiB output limit, so the
// non-reader is closed over its limit). The long run:
//   CP_ROBUST_EVENTS=100000 build/bin/robust_slow_consumer_test
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "robust_support.h"

using namespace robust;

namespace {

constexpr int kHealthy = 10;
constexpr int kQuitters = 4;
constexpr size_t kEventSize = 1023;  // + its NUL: 1 KiB on the alarm socket
// The publisher keeps at most this many events ahead of the slowest healthy
// client: a healthy client reads promptly, and this bounds what the host
// holds for it well below the output limit.
constexpr long kWindow = 1024;
constexpr long kBatch = 32;

struct healthy_reader {
    std::atomic<long> received{0};
    std::atomic<long> out_of_order{0};
    std::atomic<bool> ended_early{false};
};

TEST(SlowConsumer, HealthyClientsGetEveryEventInOrderWhileANonReaderIsCutOff) {
    const long events = env_number("CP_ROBUST_EVENTS", 20000);
    e2e::device dev;
    ASSERT_TRUE(dev.start()) << "see the logs under " << testsupport::root();
    const pid_t host = dev.host_pid();

    // Healthy clients: each on its own thread, reading as fast as it can.
    std::vector<std::unique_ptr<checked_client>> healthy(kHealthy);
    std::vector<healthy_reader> state(kHealthy);
    for (auto& c : healthy) {
        c = std::make_unique<checked_client>();
        ASSERT_TRUE(c->connect(dev.socket()));
        ASSERT_GT(c->login(e2e::kAlice), 0);
        ASSERT_TRUE(c->subscribe(1));
    }
    // The client that never reads.
    checked_client dead;
    ASSERT_TRUE(dead.connect(dev.socket()));
    ASSERT_GT(dead.login(e2e::kBob), 0);
    ASSERT_TRUE(dead.subscribe(2));
    // Clients that leave part-way: each reads until its own point in the
    // stream, then takes a few hundred raw bytes (ending inside an event) and
    // closes.
    std::vector<std::unique_ptr<checked_client>> quitters(kQuitters);
    for (auto& c : quitters) {
        c = std::make_unique<checked_client>();
        ASSERT_TRUE(c->connect(dev.socket()));
        ASSERT_GT(c->login(e2e::kAlice), 0);
        ASSERT_TRUE(c->subscribe(3));
    }

    const long rss_start = proc_status_kib(host, "VmRSS");
    const int fds_start = fd_count(host);

    std::vector<std::thread> readers;
    for (int i = 0; i < kHealthy; ++i) {
        readers.emplace_back([&, i] {
            healthy_reader& s = state[i];
            long expected = 0;
            while (expected < events) {
                const auto m = healthy[i]->next(15s);
                if (!m) {
                    s.ended_early = true;
                    return;
                }
                if (m->find("ROBUST_LOAD") == std::string::npos) continue;  // pollers' events
                if (seq_of(*m) != expected) s.out_of_order.fetch_add(1);
                expected = seq_of(*m) + 1;
                s.received.fetch_add(1);
            }
        });
    }
    std::atomic<long> published{0};
    std::vector<std::thread> quitter_threads;
    for (int i = 0; i < kQuitters; ++i) {
        quitter_threads.emplace_back([&, i] {
            // Even quitters read along; odd ones read nothing and leave with
            // a queue behind them (well below the output limit).
            long leave_at = events * (i + 1) / (kQuitters + 2);
            if (i % 2 == 1) leave_at = std::min(leave_at, 6000L);
            while (published.load() < leave_at) {
                if (i % 2 == 0)
                    (void)quitters[i]->next(20ms);
                else
                    std::this_thread::sleep_for(5ms);
            }
            char part[300];
            (void)::recv(quitters[i]->fd(), part, sizeof part, MSG_DONTWAIT);
            quitters[i].reset();
        });
    }

    auto slowest = [&] {
        long m = events;
        for (const auto& s : state) m = std::min(m, s.received.load());
        return m;
    };
    raw_publisher pub(devpaths::kAlarmSocket);
    ASSERT_TRUE(pub.connected());
    ASSERT_TRUE(pub.greeted());
    long rss_peak = rss_start;
    const auto t0 = std::chrono::steady_clock::now();
    bool publisher_ok = true;
    for (long seq = 0; seq < events && publisher_ok;) {
        if (!testsupport::wait_until([&] { return seq - slowest() < kWindow; }, 20s)) {
            ADD_FAILURE() << "healthy clients stopped reading at " << slowest() << " of " << seq;
            break;
        }
        std::string batch;
        for (long k = 0; k < kBatch && seq < events; ++k, ++seq) {
            batch += load_event(seq, kEventSize);
            batch.push_back('\0');
        }
        publisher_ok = pub.send(batch);
        published.store(seq);
        if (seq % 2048 < kBatch) rss_peak = std::max(rss_peak, proc_status_kib(host, "VmRSS"));
    }
    EXPECT_TRUE(publisher_ok) << "the alarm server closed the publisher";
    for (auto& t : readers) t.join();
    for (auto& t : quitter_threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (int i = 0; i < kHealthy; ++i) {
        SCOPED_TRACE("healthy client " + std::to_string(i));
        EXPECT_EQ(state[i].received.load(), events);
        EXPECT_EQ(state[i].out_of_order.load(), 0);
        EXPECT_FALSE(state[i].ended_early.load());
    }

    // The non-reader has been disconnected at the output limit, and only it.
    pollfd p{dead.fd(), POLLRDHUP, 0};
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)); }, 10s))
        << "the client that never reads is still connected";
    const double cut_off = metric(dev.http_port(), "webconfigd_clients_closed_output_limit_total");
    EXPECT_EQ(cut_off, 1) << "exactly the non-reader passes the output limit";
    const std::string host_log = testsupport::read_file(testsupport::root() + "/webconfigd.log");
    EXPECT_NE(host_log.find("output limit of " + std::to_string(kOutputLimit) +
                            " bytes reached, closing"),
              std::string::npos)
        << "the host names the client closed over its limit";

    // The host gives back what it held for the departed clients.
    EXPECT_TRUE(testsupport::wait_until([&] { return fd_count(host) <= fds_start; }, 10s))
        << "fds: " << fds_start << " at start, " << fd_count(host) << " now";
    const long rss_end = proc_status_kib(host, "VmRSS");
    const long hwm = proc_status_kib(host, "VmHWM");
    rss_peak = std::max(rss_peak, hwm);

    std::printf(
        "slow consumer: %ld events of %zu bytes to %d healthy clients in %.2f s (%.0f events/s)\n"
        "  webconfigd RSS: %ld KiB at start, %ld KiB peak, %ld KiB at end (growth %.1f MiB;"
        " output limit %.0f MiB per channel)\n"
        "  webconfigd fds: %d at start, %d at end; closed at the output limit: %.0f\n",
        events, kEventSize + 1, kHealthy, seconds, events / seconds, rss_start, rss_peak, rss_end,
        (rss_peak - rss_start) / 1024.0, kOutputLimit / 1048576.0, fds_start, fd_count(host),
        cut_off);
    if (!kSanitized) {
        // What the host may hold: the non-reader's queue up to the limit, a
        // window of events per healthy client, and working room. Without the
        // limit the growth would follow the stream (100 MiB for the long run).
        const long bound_kib =
            static_cast<long>(kOutputLimit / 1024) + kHealthy * kWindow + 32 * 1024;
        EXPECT_LT(rss_peak - rss_start, bound_kib);
    }
    EXPECT_EQ(dev.stop_host(), 0);
    dev.stop();
}

}  // namespace
