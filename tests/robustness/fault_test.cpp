// Faults around the plug-in, against the real processes: publishers that
// vanish or send far too much, a churn of clients subscribing and
// unsubscribing while events flow, and the host's unload in the middle of
// all of it. Every test ends with a clean stop of webconfigd (exit status
// 0), so a crash, a hang at unload or a leak (LeakSanitizer in the
// sanitizer build) fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "publish_client.h"

using namespace robust;

namespace {

TEST_F(Faults, PublishersThatConnectAndVanishLeaveNothingBehind) {
    auto c = client();
    ASSERT_TRUE(c->subscribe(1));
    const pid_t host = dev_.host_pid();
    const int fds_start = fd_count(host);
    const long rss_start = proc_status_kib(host, "VmRSS");

    const long rounds = env_number("CP_ROBUST_VANISH", 10000);
    const char* sockets[] = {devpaths::kAlarmSocket, devpaths::kMaepSocket,
                             devpaths::kMgrApiWsSocket};
    std::atomic<long> connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (long i = t; i < rounds; i += 4) {
                raw_publisher p(sockets[i % 3]);
                if (!p.connected()) continue;
                connected.fetch_add(1);
                switch ((i / 3) % 4) {
                    case 0:  // gone at once, before the greeting
                        break;
                    case 1:  // gone after the greeting
                        (void)p.greeted();
                        break;
                    case 2:  // gone in the middle of a message
                        (void)p.send("{\"info\":[],\"name\":\"HALF");
                        break;
                    default:  // reset with unread data
                        (void)p.send("{\"in");
                        linger l{1, 0};
                        ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                        break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(connected.load(), rounds) << "the servers accept every publisher";

    // Nothing half-sent became an event, and the sockets still serve.
    const std::string text = "{\"info\":[],\"name\":\"AFTER_THE_STORM\",\"type\":1}";
    ASSERT_TRUE(publish::publish_alarm(text).ok);
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < end) {
        const auto m = c->next(1s);
        if (!m) continue;
        EXPECT_EQ(m->find("HALF"), std::string::npos) << *m;
        seen = *m == text;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(testsupport::wait_until([&] { return fd_count(host) <= fds_start; }, 10s))
        << "fds: " << fds_start << " before, " << fd_count(host) << " after";
    std::printf(
        "vanishing publishers: %ld connections; webconfigd fds %d -> %d, RSS %ld -> %ld KiB\n",
        rounds, fds_start, fd_count(host), rss_start, proc_status_kib(host, "VmRSS"));
    EXPECT_EQ(dev_.stop_host(), 0);
}

struct oversize_case {
    const char* socket;
    std::string after;  // what a well-behaved publisher sends next, as it is delivered
    bool closes;        // the server ends the connection
};

TEST_F(Faults, APublisherSendingThreeMebibytesHurtsNobody) {
    auto c = client();
    ASSERT_TRUE(c->subscribe(1));
    const std::string big(3u << 20, 'x');
    const std::string alarm_text = "{\"info\":[],\"name\":\"AFTER_BIG\",\"type\":1}";
    const oversize_case cases[] = {
        {devpaths::kAlarmSocket, alarm_text, true},
        {devpaths::kMgrApiWsSocket, "{\"name\":\"AFTER_BIG_MGR\",\"sid\":-1}", false},
        {devpaths::kMaepSocket, "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.socket);
        raw_publisher p(k.socket);
        ASSERT_TRUE(p.connected());
        ASSERT_TRUE(p.greeted());
        // A text, then its NUL: past the 2 MiB limit of one message.
        // The alarm server may close the connection part-way.
        (void)(p.send(big) && p.send(std::string(1, '\0')));
        if (k.closes) {
            EXPECT_TRUE(p.closed_by_server(10s));
        }
        p.close();
        if (k.after.empty()) {
            ASSERT_TRUE(publish::publish_maep(publish::maep_command_record(4852)).ok);
        } else if (std::string(k.socket) == devpaths::kAlarmSocket) {
            ASSERT_TRUE(publish::publish_alarm(k.after).ok);
        } else {
            ASSERT_TRUE(publish::publish_mgr_api(k.after).ok);
        }
        // The next thing a subscriber sees from the publishers is the
        // well-behaved message, whole; nothing of the big one.
        const auto end = std::chrono::steady_clock::now() + 10s;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < end) {
            const auto m = c->next(1s);
            if (!m || e2e::is_periodic(*m)) continue;
            ASSERT_EQ(m->find("xxxxxxxx"), std::string::npos) << m->substr(0, 200);
            seen = k.after.empty() ? m->find("CFGMGR_CONFIG_APPLIED") != std::string::npos
                                   : *m == k.after;
            EXPECT_TRUE(seen) << m->substr(0, 200);
        }
        EXPECT_TRUE(seen);
    }
    std::printf("3 MiB publishers: webconfigd RSS peak %ld KiB\n",
                proc_status_kib(dev_.host_pid(), "VmHWM"));
    EXPECT_EQ(dev_.stop_host(), 0);
}

// Clients that log in, subscribe and unsubscribe over and over on many
// threads while load events and session-addressed messages flow. Each
// client checks every addressed message it gets.
class churn {
  public:
    churn(const std::string& socket, int clients, int threads, int rounds)
        : socket_(socket), clients_(clients), threads_(threads), rounds_(rounds) {}

    void start() {
        for (int t = 0; t < threads_; ++t) workers_.emplace_back([this, t] { work(t); });
    }
    // Session ids seen so far (for the publisher).
    std::vector<int> sids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sids_;
    }
    void join() {
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

    std::atomic<long> logged_in{0}, subscribed{0}, cycles{0}, failures{0};
    std::atomic<long> addressed_received{0}, misdelivered{0}, load_received{0};
    std::atomic<bool> stop{false};

  private:
    void work(int t) {
        std::vector<std::unique_ptr<checked_client>> mine;
        for (int i = t; i < clients_ && !stop.load(); i += threads_) {
            auto c = std::make_unique<checked_client>();
            if (!c->connect(socket_) || c->login(i % 2 ? e2e::kAlice : e2e::kBob) == 0) {
                failures.fetch_add(1);
                continue;
            }
            const int own = c->sid();
            c->on_event([this, own](const std::string& text) { check(own, text); });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sids_.push_back(own);
            }
            logged_in.fetch_add(1);
            mine.push_back(std::move(c));
        }
        for (int r = 0; r < rounds_ && !stop.load(); ++r) {
            for (auto& c : mine) {
                if (stop.load()) break;
                if (c->subscribe(r + 1))
                    subscribed.fetch_add(1);
                else
                    failures.fetch_add(1);
            }
            for (auto& c : mine) c->pump(1ms);
            for (auto& c : mine) {
                if (stop.load()) break;
                if (!c->unsubscribe()) failures.fetch_add(1);
                cycles.fetch_add(1);
            }
        }
    }
    void check(int own, const std::string& text) {
        if (text.find("ROBUST_LOAD") != std::string::npos) {
            load_received.fetch_add(1);
            return;
        }
        const size_t at = text.find("\"sid\":");
        if (at == std::string::npos || text.find("ROBUST_SID") == std::string::npos) return;
        const long sid = std::strtol(text.c_str() + at + 6, nullptr, 10);
        addressed_received.fetch_add(1);
        if (sid != own && sid != -1) misdelivered.fetch_add(1);
    }

    std::string socket_;
    int clients_, threads_, rounds_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<int> sids_;
};

// Steady load on the alarm socket and session-addressed messages on the
// mgr-api socket (to known sessions, to unknown ones and to everyone).
class event_flow {
  public:
    // At most `limit` messages from each of the two publishers.
    event_flow(churn& clients, long limit) : clients_(clients), limit_(limit) {}
    void start() {
        load_ = std::thread([this] {
            raw_publisher p(devpaths::kAlarmSocket);
            if (!p.connected() || !p.greeted()) return;
            for (long seq = 0; seq < limit_ && !stop.load(); ++seq) {
                if (!p.send(load_event(seq, 200) + '\0')) return;
                sent_load.fetch_add(1);
                std::this_thread::sleep_for(4ms);
            }
        });
        addressed_ = std::thread([this] {
            std::mt19937 rng(7);
            for (long i = 0; i < limit_ && !stop.load(); ++i) {
                const std::vector<int> sids = clients_.sids();
                int sid = static_cast<int>(rng() % 1000000) + 1;  // nobody's, mostly
                if (!sids.empty() && rng() % 4 != 0) sid = sids[rng() % sids.size()];
                if (rng() % 16 == 0) sid = -1;
                const json body = {{"type", "ROBUST"},
                                   {"name", "ROBUST_SID"},
                                   {"info", json::array({{{"key", "to"}, {"data", sid}}})}};
                if (publish::publish_mgr_api(publish::mgr_api_text(sid, body)).ok)
                    sent_addressed.fetch_add(1);
                std::this_thread::sleep_for(4ms);
            }
        });
    }
    void join() {
        stop = true;
        if (load_.joinable()) load_.join();
        if (addressed_.joinable()) addressed_.join();
    }
    ~event_flow() { join(); }

    std::atomic<bool> stop{false};
    std::atomic<long> sent_load{0}, sent_addressed{0};

  private:
    churn& clients_;
    long limit_;
    std::thread load_, addressed_;
};

// Clients for the churn: 1,000, or fewer where the open-file limit is low
// (the test and the host each hold one descriptor per client).
int churn_clients(int wanted) {
    const long limit = raise_fd_limit(4096);
    const int n = static_cast<int>(std::min<long>(wanted, limit - 200));
    if (n < wanted)
        std::printf("open-file limit %ld: %d clients instead of %d\n", limit, n, wanted);
    return n;
}

TEST_F(Faults, ThousandClientsChurnWhileEventsFlowAndNoEventReachesAnotherSession) {
    const int n = churn_clients(static_cast<int>(env_number("CP_ROBUST_CLIENTS", 1000)));
    churn clients(dev_.socket(), n, 25, 3);
    // Events flow until the churn is over, however long the logins take
    // (under emulation they can outlast any fixed number of events).
    event_flow flow(clients, std::numeric_limits<long>::max());
    flow.start();
    clients.start();
    clients.join();
    flow.join();

    EXPECT_EQ(clients.failures.load(), 0);
    EXPECT_EQ(clients.logged_in.load(), n);
    EXPECT_EQ(clients.cycles.load(), 3L * n);
    EXPECT_EQ(clients.misdelivered.load(), 0)
        << "an event addressed to one session reached another";
    EXPECT_GT(clients.load_received.load(), 0);
    std::printf(
        "churn: %d clients, %ld subscribe/unsubscribe cycles; %ld load events and %ld addressed "
        "messages published; received %ld load events and %ld addressed messages, %ld "
        "misdelivered\n",
        n, clients.cycles.load(), flow.sent_load.load(), flow.sent_addressed.load(),
        clients.load_received.load(), clients.addressed_received.load(),
        clients.misdelivered.load());

    // Addressed messages reach their session, and only it: two sessions
    // subscribed side by side.
    auto a = client(e2e::kAlice);
    auto b = client(e2e::kAlice);
    ASSERT_TRUE(a->subscribe(1));
    ASSERT_TRUE(b->subscribe(1));
    ASSERT_TRUE(publish::publish_mgr_api(publish::mgr_api_text(a->sid(), {{"name", "ROBUST_FOR_A"},
                                                                          {"info", json::array()}}))
                    .ok);
    ASSERT_TRUE(publish::publish_mgr_api(publish::mgr_api_text(b->sid(), {{"name", "ROBUST_FOR_B"},
                                                                          {"info", json::array()}}))
                    .ok);
    EXPECT_TRUE(wait_for(*a, "ROBUST_FOR_A"));
    EXPECT_TRUE(wait_for(*b, "ROBUST_FOR_B"));
    EXPECT_EQ(dev_.stop_host(), 0);
}

TEST_F(Faults, UnloadWhileEverythingRuns) {
    const int n = churn_clients(static_cast<int>(env_number("CP_ROBUST_UNLOAD_CLIENTS", 200)));
    churn clients(dev_.socket(), n, 10, 1000);
    event_flow flow(clients, 1000000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> extra;
    // Publishers that vanish, and ones that send too much.
    extra.emplace_back([&] {
        for (long i = 0; !stop.load(); ++i) {
            raw_publisher p(i % 2 ? devpaths::kAlarmSocket : devpaths::kMgrApiWsSocket);
            if (i % 3 == 0) (void)p.send("{\"info\":[");
        }
    });
    extra.emplace_back([&] {
        const std::string big((3u << 20) + 1, 'x');
        while (!stop.load()) {
            raw_publisher p(devpaths::kAlarmSocket);
            if (!p.connected()) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            (void)p.send(big);
        }
    });
    // Notifications over the bus, through the bridge.
    extra.emplace_back([&] {
        while (!stop.load()) {
            (void)bus_try_send(4852);
            std::this_thread::sleep_for(5ms);
        }
    });
    // Requests to the management service.
    extra.emplace_back([&] {
        checked_client c;
        if (!c.connect(dev_.socket()) || c.login(e2e::kBob) == 0) return;
        while (!stop.load()) (void)c.call({{"method", "configuration.is_changed"}}, 3s);
    });
    flow.start();
    clients.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return clients.subscribed.load() >= n; }, 30s));
    // The management service goes away in the middle of it too.
    dev_.kill_sim();
    std::this_thread::sleep_for(300ms);  // let the outage meet the load
    ASSERT_TRUE(dev_.start_sim());
    ASSERT_TRUE(testsupport::wait_until([&] { return clients.cycles.load() >= 2L * n; }, 30s));

    const auto t0 = std::chrono::steady_clock::now();
    const int rc = dev_.stop_host(20s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, 0) << "webconfigd did not end cleanly under load; see " << testsupport::root();
    std::printf(
        "unload under load: webconfigd ended with %d after %.2f s (%ld cycles, %ld load events)\n",
        rc, took, clients.cycles.load(), flow.sent_load.load());

    stop = true;
    clients.stop = true;
    flow.join();
    for (auto& t : extra) t.join();
    clients.join();
    EXPECT_EQ(clients.misdelivered.load(), 0);
}

}  // namespace
