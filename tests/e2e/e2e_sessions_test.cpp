// Sessions that end with their connection, and logins that are throttled,
// against the real simulator and daemon. The counts of the sequential runs
// grow with CP_SESSION_CYCLES (default 80, past the simulator's 64 sessions
// per user), the length of the password-guessing run with
// CP_THROTTLE_SECONDS (default 8), the rounds of simultaneous logins with
// CP_CONCURRENT_LOGIN_ROUNDS (default 20).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "process.h"
#include "ws_client.h"

using namespace e2e;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

long env_count(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' && n > 0 ? n : fallback;
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    }
    void TearDown() override { dev_.stop(); }

    std::unique_ptr<session_client> open(bool websocket) {
        if (websocket) return std::make_unique<ws_client>(dev_.http_port());
        auto c = std::make_unique<socket_client>(dev_.socket());
        EXPECT_TRUE(c->connected);
        return c;
    }
    static bool edit_mode_free(session_client& c) {
        return c.call({{"method", "configuration.edit_mode.is_available"}})
            .value("/data/is_edit_mode_available"_json_pointer, false);
    }

    static size_t log_size() {
        return testsupport::read_file(testsupport::root() + "/webconfigd.log").size();
    }
    // Lines of the daemon's log past byte `from` that contain `needle`.
    static std::vector<std::string> log_lines_with(const std::string& needle, size_t from) {
        const std::string text = testsupport::read_file(testsupport::root() + "/webconfigd.log");
        std::istringstream in(from < text.size() ? text.substr(from) : std::string());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    device dev_;
};

TEST_F(Sessions, EditLockIsFreedSoonAfterItsConnectionCloses) {
    auto bob = open(false);
    ASSERT_TRUE(bob->login(kBob).contains("data"));
    for (const bool websocket : {false, true}) {
        SCOPED_TRACE(websocket ? "websocket" : "unix socket");
        auto holder = open(websocket);
        ASSERT_TRUE(holder->login(kAlice).contains("data"));
        ASSERT_TRUE(holder->call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
        ASSERT_FALSE(edit_mode_free(*bob));
        const auto t0 = clock_type::now();
        holder.reset();  // closed without a logout
        EXPECT_TRUE(testsupport::wait_until([&] { return edit_mode_free(*bob); }, 10s));
        std::printf("edit lock free %.0f ms after the %s connection closed\n", ms_since(t0),
                    websocket ? "WebSocket" : "socket");
        // bob can take it without "take_over".
        ASSERT_TRUE(bob->call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
        ASSERT_TRUE(bob->call({{"method", "configuration.edit_mode.leave"}}).contains("data"));
    }
    // A daemon that stops logs out the sessions of the connections it closes.
    auto holder = open(false);
    ASSERT_TRUE(holder->login(kAlice).contains("data"));
    ASSERT_TRUE(holder->call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
    EXPECT_EQ(dev_.stop_host(), 0);
    holder.reset();
    bob.reset();
    ASSERT_TRUE(dev_.start_host());
    bob = open(false);
    ASSERT_TRUE(bob->login(kBob).contains("data"));
    EXPECT_TRUE(edit_mode_free(*bob)) << "the stopped daemon left alice's lock behind";
}

// Each cycle a fresh session of one user that is never logged out by its
// client: a webcfg run, and a console that reconnects (its page reloaded).
TEST_F(Sessions, SequentialRunsAndReconnectsNeverRunOutOfSessions) {
    const long n = env_count("CP_SESSION_CYCLES", 80);
    setenv("WEBCFG_PASSWORD", kAlice.password.c_str(), 1);
    const auto t0 = clock_type::now();
    long calls_ok = 0;
    for (long i = 0; i < n; ++i) {
        const pid_t p = testsupport::spawn(
            WEBCFG_BIN,
            {"--socket", dev_.socket(), "call", "--user", kAlice.name, "configuration.is_changed"},
            testsupport::root() + "/webcfg.log");
        const int rc = testsupport::wait_exit(p, 30s);
        if (rc != 0) {
            ADD_FAILURE() << "webcfg call " << i + 1 << " exited " << rc << "; see "
                          << testsupport::root() << "/webcfg.log";
            break;
        }
        ++calls_ok;
    }
    std::printf("%ld of %ld sequential webcfg calls succeeded in %.1f s\n", calls_ok, n,
                ms_since(t0) / 1000);

    const auto t1 = clock_type::now();
    long reconnects_ok = 0;
    for (long i = 0; i < n; ++i) {
        ws_client console(dev_.http_port());
        const json r = console.login(kAlice);
        if (!r.contains("data")) {
            ADD_FAILURE() << "console login " << i + 1 << ": " << r.dump();
            break;
        }
        if (!console.call({{"method", "configuration.is_changed"}}).contains("data")) {
            ADD_FAILURE() << "console call " << i + 1 << " failed";
            break;
        }
        if (i % 2) console.cut();  // half of them vanish without a closing handshake
        ++reconnects_ok;
    }
    std::printf("%ld of %ld console reconnects succeeded in %.1f s\n", reconnects_ok, n,
                ms_since(t1) / 1000);
}

// Guessing alice's password over four socket connections while bob logs in
// over the WebSocket: past five failures the guesses are checked at most
// once per delay (1 s, doubling up to 30 s), and bob is not held up.
TEST_F(Sessions, PasswordGuessingIsThrottledWhileAnotherUserLogsIn) {
    const long seconds = env_count("CP_THROTTLE_SECONDS", 8);
    std::atomic<bool> stop{false};
    std::atomic<long> checked{0}, refused{0}, other{0};
    std::vector<std::unique_ptr<socket_client>> guessers;
    for (int i = 0; i < 4; ++i) {
        guessers.push_back(std::make_unique<socket_client>(dev_.socket()));
        ASSERT_TRUE(guessers.back()->connected);
    }
    std::vector<std::thread> threads;
    const auto t0 = clock_type::now();
    for (auto& g : guessers)
        threads.emplace_back([&, c = g.get()] {
            for (int i = 0; !stop.load(); ++i) {
                c->send(json({{"method", "session.login"},
                              {"args",
                               {{"username", kAlice.name},
                                {"password", "guess " + std::to_string(i)}}}})
                            .dump());
                std::optional<std::string> m;
                while (!stop.load() && !(m = c->next(200ms))) {
                }
                if (!m) return;
                if (m->find("wrong user name or password") != std::string::npos)
                    ++checked;
                else if (m->find("too many failed logins") != std::string::npos)
                    ++refused;
                else
                    ++other;
            }
        });
    // Once throttled, bob logs in from another peer.
    ASSERT_TRUE(testsupport::wait_until([&] { return checked.load() >= 5; }, 60s));
    const size_t log_from = log_size();
    const auto b0 = clock_type::now();
    ws_client bob(dev_.http_port());
    const json r = bob.login(kBob);
    const double bob_ms = ms_since(b0);
    EXPECT_TRUE(r.contains("data")) << r.dump();
    // Not held by the throttle: his login line says nothing of a wait
    // (a held login names how long it was held).
    const auto bob_lines = log_lines_with("logged in as 'bob'", log_from);
    ASSERT_EQ(bob_lines.size(), 1u);
    EXPECT_EQ(bob_lines[0].find("held"), std::string::npos) << bob_lines[0];

    while (ms_since(t0) < seconds * 1000.0) std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed_s = ms_since(t0) / 1000;
    guessers.clear();

    // The most checks the throttle allows in that time: 5 free, then one
    // per delay, plus the one under way.
    long allowed = 5;
    for (double budget = elapsed_s, delay = 1; budget >= 0;
         budget -= delay, delay = std::min(2 * delay, 30.0))
        ++allowed;
    EXPECT_LE(checked.load(), allowed);
    EXPECT_EQ(other.load(), 0);
    std::printf(
        "guessing over 4 connections for %.1f s: %ld checked (at most %ld allowed), %ld "
        "refused; %.1f checked per minute; bob logged in meanwhile in %.0f ms\n",
        elapsed_s, checked.load(), allowed, refused.load(), checked.load() * 60.0 / elapsed_s,
        bob_ms);
}

// A webconfigd killed with SIGKILL cannot log its sessions out; the next
// one ends them before it serves anyone: the edit lock is free at once and
// the user has all its sessions again (without it: "too many sessions" and
// the lock held until the service's 1800 s expiry).
TEST_F(Sessions, SessionsOfAKilledDaemonAreEndedByTheNextOne) {
    dev_.stop();
    dev_.sim_args = {"--max-sessions-per-user", "8"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    std::vector<std::unique_ptr<session_client>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(open(i % 2 == 1));
        ASSERT_TRUE(held.back()->login(kAlice).contains("data")) << i;
    }
    ASSERT_TRUE(held[0]->call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
    const size_t log_from = log_size();
    dev_.kill_host();
    held.clear();
    ASSERT_TRUE(dev_.start_host()) << "see the logs under " << testsupport::root();

    auto bob = open(false);
    ASSERT_TRUE(bob->login(kBob).contains("data"));
    EXPECT_TRUE(edit_mode_free(*bob)) << "the killed daemon's session still holds the lock";
    for (int i = 0; i < 8; ++i) {
        auto again = open(false);
        const json r = again->login(kAlice);
        ASSERT_TRUE(r.contains("data")) << "login " << i + 1 << ": " << r.dump();
        held.push_back(std::move(again));
    }
    EXPECT_EQ(log_lines_with("without ending 8 sessions; 8 ended now", log_from).size(), 1u);
    // A clean stop leaves nothing for the next start.
    held.clear();
    bob.reset();
    EXPECT_EQ(dev_.stop_host(), 0);
    ASSERT_TRUE(dev_.start_host());
    EXPECT_EQ(log_lines_with("without ending", log_from).size(), 1u);
}

// The lockout attack: three TCP connections fail logins under random user
// names as fast as they are answered. Every loopback client shares one
// address, yet alice's correct logins over the WebSocket are neither
// refused nor throttled, and the guesses are paced (at most 10 checks a
// second with a burst of 10).
TEST_F(Sessions, FailuresUnderOtherNamesNeverLockTheOperatorOut) {
    dev_.stop();
    dev_.host_args = {"--tcp-port", "0"};
    ASSERT_TRUE(dev_.start()) << "see the logs under " << testsupport::root();
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    const std::string tcp = "127.0.0.1:" + std::to_string(dev_.tcp_port());
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            socket_client c(tcp);
            std::mt19937 random(static_cast<unsigned>(i + 1));
            while (c.connected && !stop.load()) {
                c.send(json({{"method", "session.login"},
                             {"args",
                              {{"username", "u" + std::to_string(random())}, {"password", "p"}}}})
                           .dump());
                std::optional<std::string> m;
                while (!stop.load() && !(m = c.next(200ms))) {
                }
                if (!m) return;
                ++answered;
            }
        });
    ASSERT_TRUE(testsupport::wait_until([&] { return answered.load() >= 20; }, 30s));
    const size_t log_from = log_size();
    const long answered_before = answered.load();
    const auto t0 = clock_type::now();
    std::vector<double> login_ms;
    // Logins until the guessers have had 20 more answers meanwhile.
    for (int i = 0; i < 5 || (answered.load() - answered_before < 20 && ms_since(t0) < 30000);
         ++i) {
        const auto l0 = clock_type::now();
        ws_client console(dev_.http_port());
        const json r = console.login(kAlice);
        login_ms.push_back(ms_since(l0));
        EXPECT_TRUE(r.contains("data")) << "login " << i + 1 << ": " << r.dump();
        // A few guesses between two logins, as an operator's logins are spaced.
        const long seen = answered.load();
        testsupport::wait_until([&] { return answered.load() >= seen + 3; }, 10s);
    }
    stop = true;
    for (auto& t : threads) t.join();
    const double window_s = ms_since(t0) / 1000;
    const long guesses = answered.load() - answered_before;
    for (const auto& line : log_lines_with("logged in as 'alice'", log_from))
        EXPECT_EQ(line.find("held"), std::string::npos) << line;
    EXPECT_EQ(log_lines_with("refused (websocket", log_from).size(), 0u);
    // The pace bounds the guesses: 10 a second (the burst was spent before
    // the window; one more answer may be under way in each connection).
    EXPECT_LE(guesses, static_cast<long>(10 * window_s) + 3);
    std::sort(login_ms.begin(), login_ms.end());
    std::printf(
        "[ figures  ] lockout attack (3 TCP connections, random names): alice's login %.0f ms "
        "median (%.0f-%.0f) over %zu logins; %ld guesses answered in %.1f s meanwhile\n",
        login_ms[login_ms.size() / 2], login_ms.front(), login_ms.back(), login_ms.size(), guesses,
        window_s);
}

// A refused login is one WARN line of the daemon: the service's refusal is
// an answer, so the plug-in's "error execution request" stays out of it.
// That line is there only when the service does not answer at all.
TEST_F(Sessions, AFailedLoginIsOneLineAndOnlyAnUnansweredCallAddsThePluginsLine) {
    const auto lines_since = [](size_t from) {
        std::vector<std::string> out;
        for (auto& l : log_lines_with("", from))
            if (!l.empty()) out.push_back(std::move(l));
        return out;
    };
    auto c = open(false);
    size_t from = log_size();
    const json refused = c->login({kAlice.name, "not-the-password"});
    EXPECT_EQ(refused.value("/error/code"_json_pointer, 0), mgrsim::kErrUnauthorized)
        << refused.dump();
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !log_lines_with("login as 'alice' failed (unix", from).empty(); }, 10s));
    auto lines = lines_since(from);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("wrong user name or password"), std::string::npos) << lines[0];

    // No service: the plug-in says the call got no answer, beside the
    // daemon's line for the login.
    dev_.kill_sim();
    from = log_size();
    const json unanswered = c->login(kBob);
    EXPECT_FALSE(unanswered.contains("data")) << unanswered.dump();
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !log_lines_with("login as 'bob' failed (unix", from).empty(); }, 10s));
    EXPECT_EQ(log_lines_with("error execution request", from).size(), 1u)
        << ::testing::PrintToString(lines_since(from));
}

// Relays and consoles of one user log in at the same moment (after a
// restart of the daemon, say): each one gets its session.
TEST_F(Sessions, SimultaneousLoginsOfOneUserAllSucceed) {
    const long rounds = env_count("CP_CONCURRENT_LOGIN_ROUNDS", 20);
    constexpr int kClients = 4;
    for (long round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        std::vector<std::unique_ptr<session_client>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(open(i % 2 == 1));
        std::atomic<int> ready{0};
        std::vector<json> replies(kClients);
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kClients) std::this_thread::yield();
                replies[i] = clients[i]->login(kAlice);
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kClients; ++i)
            EXPECT_TRUE(replies[i].contains("data")) << "client " << i << ": " << replies[i].dump();
        if (HasFailure()) break;
    }
}

// Started under umask 000, every socket of the device is still reachable
// by owner and group only: exactly the socket mode for the ones the
// programs name, and no access for others on the bus sockets.
TEST_F(Sessions, SocketsGetTheirModeWhateverTheUmask) {
    dev_.stop();
    const struct {
        const char* what;
        std::vector<std::string> args;
        mode_t mode;
    } cases[] = {
        {"default", {}, 0660},
        {"--socket-mode 0600 and the own group",
         {"--socket-mode", "0600", "--socket-group", std::to_string(getgid())},
         0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const mode_t old_mask = ::umask(0);
        dev_.sim_args = c.args;
        dev_.host_args = c.args;
        const bool started = dev_.start();
        ::umask(old_mask);
        ASSERT_TRUE(started) << "see the logs under " << testsupport::root();
        for (const char* p :
             {devpaths::kWebconfigdSocket, devpaths::kMgrApiSocket, devpaths::kAlarmSocket,
              devpaths::kMaepSocket, devpaths::kMgrApiWsSocket}) {
            struct stat st {};
            const std::string path = devpaths::resolve(p);
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << path;
            EXPECT_EQ(st.st_gid, getgid()) << path;
        }
        int sockets = 0;
        for (const auto& e :
             std::filesystem::directory_iterator(devpaths::resolve("/var/sockets"))) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            ++sockets;
            EXPECT_EQ(st.st_mode & 0006, 0u) << e.path() << " is open to others";
        }
        EXPECT_GE(sockets, 5);
        // Still usable by its owner.
        socket_client client(dev_.socket());
        ASSERT_TRUE(client.connected);
        EXPECT_TRUE(client.login(kAlice).contains("data"));
        dev_.stop();
    }
    // A group that does not exist is a start-up error that names it.
    const pid_t p = testsupport::spawn(WEBCONFIGD_BIN, {"--socket-group", "no-such-group-x"},
                                       testsupport::root() + "/bad-group.log");
    EXPECT_EQ(testsupport::wait_exit(p, 10s), 1);
    const std::string text = testsupport::read_file(testsupport::root() + "/bad-group.log");
    EXPECT_NE(text.find("--socket-group: no group 'no-such-group-x'"), std::string::npos) << text;
    ASSERT_TRUE(dev_.start());  // for TearDown
}

}  // namespace
