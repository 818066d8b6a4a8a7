// Stream servers and channels over real sockets: accepting, greeting,
// splitting, concurrent writers, the output limit, stopping, channel backends.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "hv/EventLoopThread.h"
#include "hv/TcpServer.h"
#include "hv/hlog.h"
#include "hv/metrics.h"
#include "test_support.h"

namespace {

using hvtest::Client;
using testsupport::wait_until;

// Gives a path under the test root and removes any file left there, since createsocket fails on a
// path that exists.
std::string socket_path(const std::string& name) {
    std::string p = testsupport::root() + "/var/sockets/" + name;
    std::remove(p.c_str());
    return p;
}

// What a server saw, recorded from its loop thread.
struct Recorder {
    // Guards all the fields below; mutable so that the const getters can lock it.
    mutable std::mutex m;
    std::vector<bool> connection_events;  // isConnected() at each onConnection
    std::vector<std::string> messages;
    // The latest channel that connected. It is kept after the close, so that tests can still call
    // a closed channel.
    hv::SocketChannelPtr last;

    // Installs handlers that hold `this`, so the recorder has to outlive the server. Call it
    // before start(); a test that needs more in onConnection wraps the handler set here.
    void attach(hv::TcpServer& server) {
        server.onConnection = [this](const hv::SocketChannelPtr& ch) {
            std::lock_guard<std::mutex> lock(m);
            connection_events.push_back(ch->isConnected());
            if (ch->isConnected()) last = ch;
        };
        server.onMessage = [this](const hv::SocketChannelPtr&, hv::Buffer* buf) {
            std::lock_guard<std::mutex> lock(m);
            // Copied by length, so zero bytes inside a message are kept.
            messages.emplace_back(static_cast<const char*>(buf->data()), buf->size());
        };
    }
    size_t events() const {
        std::lock_guard<std::mutex> lock(m);
        return connection_events.size();
    }
    std::vector<std::string> msgs() const {
        std::lock_guard<std::mutex> lock(m);
        return messages;
    }
    hv::SocketChannelPtr channel() const {
        std::lock_guard<std::mutex> lock(m);
        return last;
    }
};

TEST(UnixServerTest, AcceptsGreetsAndClosesAndReportsTheConnectionTwice) {
    std::mutex m;
    std::vector<bool> events;
    std::vector<bool> on_loop;
    hv::TcpServer server;
    const std::string path = socket_path("greet.sock");
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    EXPECT_EQ(server.port, -1);
    server.onConnection = [&](const hv::SocketChannelPtr& ch) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(ch->isConnected());
        on_loop.push_back(server.loop(0)->isInLoopThread());
        if (ch->isConnected()) {
            EXPECT_EQ(ch->write("1234"), 4);
            ch->close();
        }
    };
    server.start(true);

    Client c;
    ASSERT_TRUE(c.connectUnix(path));
    EXPECT_EQ(c.readSome(5, std::chrono::milliseconds(2000)), "1234");
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return events.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(events, (std::vector<bool>{true, false}));
    EXPECT_EQ(on_loop, (std::vector<bool>{true, true}));
    EXPECT_EQ(server.metrics().connections_accepted, 1u);
    EXPECT_TRUE(wait_until([&] { return server.connectionNum() == 0; }));
}

TEST(UnixServerTest, CreateSocketOnAnOccupiedOrBadPathFails) {
    const std::string path = socket_path("busy.sock");
    hv::TcpServer first;
    ASSERT_GE(first.createsocket(-1, path.c_str()), 0);
    hv::TcpServer second;
    EXPECT_LT(second.createsocket(-1, path.c_str()), 0);  // the file is not removed
    EXPECT_LT(second.createsocket(-1, (testsupport::root() + "/no/such/dir/x.sock").c_str()), 0);
    // Far longer than the address structure can hold, which is 108 bytes on Linux, so it must be
    // refused and not cut short.
    EXPECT_LT(second.createsocket(-1, std::string(200, 'x').c_str()), 0);
}

// ---------------------------------------------------------------------------
// Splitting

struct UnpackCase {
    const char* name;
    // A std::string, because a delimiter may itself contain a zero byte.
    std::string delimiter;
    // Counts the delimiter too: with 16 and a one-byte delimiter, 15 bytes of content pass and 16
    // do not.
    unsigned max_length;
    std::vector<std::string> chunks;  // each sent once the server has read the previous
    std::vector<std::string> expected;
    // Whether the server must drop the connection after the expected messages.
    bool closes;
};

const std::string D4("\x05\x07\x07\x05", 4);
// The explicit length matters: built from the literal alone, the string would end at the zero byte
// and be empty.
const std::string D1("\x00", 1);

std::string filled(size_t n, char c = 'a') {
    return std::string(n, c);
}

class DelimiterUnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(DelimiterUnpackTest, DispatchesEachPackageWithItsDelimiter) {
    const UnpackCase& tc = GetParam();
    Recorder rec;  // outlives the server, whose stop reports the close
    hv::TcpServer server;
    const std::string path = socket_path("unpack.sock");
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    unpack_setting_t setting;
    setting.mode = UNPACK_BY_DELIMITER;
    setting.package_max_length = tc.max_length;
    std::memcpy(setting.delimiter, tc.delimiter.data(), tc.delimiter.size());
    setting.delimiter_bytes = static_cast<unsigned short>(tc.delimiter.size());
    server.setUnpack(&setting);
    setting.delimiter[0] = 'Z';  // the server holds its own copy
    rec.attach(server);
    server.start(true);

    Client c;
    ASSERT_TRUE(c.connectUnix(path));
    size_t sent = 0;
    for (const std::string& chunk : tc.chunks) {
        ASSERT_TRUE(c.sendAll(chunk));
        sent += chunk.size();
        // One read per chunk: wait until the server has taken this one in.
        ASSERT_TRUE(wait_until([&] { return server.metrics().bytes_received >= sent; }));
    }
    if (tc.closes) {
        EXPECT_TRUE(c.waitClosed());
        ASSERT_TRUE(wait_until([&] { return rec.events() == 2; }));
    } else {
        ASSERT_TRUE(wait_until([&] { return rec.msgs().size() >= tc.expected.size(); }));
        EXPECT_EQ(rec.events(), 1u);
    }
    EXPECT_EQ(rec.msgs(), tc.expected);
}

// The sizes sit right at the limit of 16: 5 + 7 + 4 bytes over three reads is a full package,
// while 6 + 7 + 4 = 17 closes the connection. In the partial-delimiter case, 05 07 07 is followed
// by another 07, so the match must be given up; the lone 05 that comes next is followed by the
// real delimiter, whose first 05 must start a fresh match. Packages completed before an oversized
// one are still delivered, as "ok" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelimiterUnpackTest,
    ::testing::Values(
        UnpackCase{"SeveralPackagesInOneRead",
                   D4,
                   1024,
                   {"a" + D4 + "bb" + D4 + "{}" + D4},
                   {"a" + D4, "bb" + D4, "{}" + D4},
                   false},
        UnpackCase{"DelimiterSplitAcrossReads",
                   D4,
                   1024,
                   {"hello\x05\x07", "\x07\x05"},
                   {"hello" + D4},
                   false},
        UnpackCase{"DelimiterSplitAfterItsFirstByte",
                   D4,
                   1024,
                   {"x\x05", "\x07\x07\x05y" + D4},
                   {"x" + D4, "y" + D4},
                   false},
        UnpackCase{"PackageOverSeveralReads",
                   D1,
                   1024,
                   {"ab", "cd", std::string("e\0f", 3), D1},
                   {std::string("abcde\0", 6), "f" + D1},
                   false},
        UnpackCase{"PartialDelimiterBytesInsideAPackage",
                   D4,
                   1024,
                   {"x\x05\x07y\x05\x07\x07\x07\x05" + D4},
                   {"x\x05\x07y\x05\x07\x07\x07\x05" + D4},
                   false},
        UnpackCase{"LoneDelimiter", D1, 1024, {D1}, {D1}, false},
        UnpackCase{"LoneFourByteDelimiter", D4, 1024, {D4}, {D4}, false},
        UnpackCase{"ExactlyTheMaximumInOneRead",
                   D1,
                   16,
                   {filled(15) + D1 + "b" + D1},
                   {filled(15) + D1, "b" + D1},
                   false},
        UnpackCase{"ExactlyTheMaximumOverReads",
                   D4,
                   16,
                   {filled(5), filled(7), D4},
                   {filled(12) + D4},
                   false},
        UnpackCase{"OneByteOverTheMaximumInOneRead",
                   D1,
                   16,
                   {"ok" + D1 + filled(16) + D1},
                   {"ok" + D1},
                   true},
        UnpackCase{"OneByteOverTheMaximumOverReads", D4, 16, {filled(6), filled(7), D4}, {}, true},
        UnpackCase{"NoDelimiterWithinTheMaximum", D1, 16, {filled(20)}, {}, true}),
    [](const ::testing::TestParamInfo<UnpackCase>& p) { return std::string(p.param.name); });

// What a handler queues after a read runs once every package of that read
// has been dispatched, before the next read; outside a read it runs as a
// queued task, in order, on the loop thread.
TEST(AfterReadTest, RunsOnceTheReadIsDispatchedAndBeforeTheNextRead) {
    std::mutex m;
    std::vector<std::string> seen;
    const auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(what);
    };
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    };
    hv::TcpServer server;
    const std::string path = socket_path("after-read.sock");
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    unpack_setting_t setting;
    setting.mode = UNPACK_BY_DELIMITER;
    setting.package_max_length = 1024;
    setting.delimiter[0] = '\0';
    setting.delimiter_bytes = 1;
    server.setUnpack(&setting);
    server.onMessage = [&](const hv::SocketChannelPtr&, hv::Buffer* buf) {
        const std::string text(static_cast<const char*>(buf->data()), buf->size() - 1);
        note(text);
        hv::EventLoop::current()->queueAfterRead([&note, text] { note("after " + text); });
    };
    server.start(true);

    Client c;
    ASSERT_TRUE(c.connectUnix(path));
    ASSERT_TRUE(c.sendAll(std::string("a\0b\0c\0", 6)));
    ASSERT_TRUE(wait_until([&] { return count() >= 6; }));
    ASSERT_TRUE(c.sendAll(std::string("d\0", 2)));
    ASSERT_TRUE(wait_until([&] { return count() >= 8; }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "after a", "after b", "after c",
                                                  "d", "after d"}));
    }

    hv::EventLoopThread other;
    other.start(true);
    std::atomic<int> done{0};
    std::vector<int> order;  // loop thread only
    other.loop()->queueInLoop([&] {
        hv::EventLoop* here = hv::EventLoop::current();
        here->queueAfterRead([&order, &done, here] {
            EXPECT_TRUE(here->isInLoopThread());
            order.push_back(1);
            ++done;
        });
        here->queueAfterRead([&] {
            order.push_back(2);
            ++done;
        });
    });
    ASSERT_TRUE(wait_until([&] { return done.load() == 2; }));
    other.stop(true);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ModeNoneTest, DispatchesEachReadAsItComes) {
    Recorder rec;
    hv::TcpServer server;
    const std::string path = socket_path("none.sock");
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    rec.attach(server);
    server.start(true);
    Client c;
    ASSERT_TRUE(c.connectUnix(path));
    const std::vector<std::string> reads{std::string("ab\0", 3), "cde", std::string(5000, 'z')};
    size_t sent = 0;
    for (const auto& r : reads) {
        ASSERT_TRUE(c.sendAll(r));
        sent += r.size();
        ASSERT_TRUE(wait_until([&] { return server.metrics().bytes_received >= sent; }));
    }
    ASSERT_TRUE(wait_until([&] { return rec.msgs().size() >= 3; }));
    EXPECT_EQ(rec.msgs(), reads);
    EXPECT_EQ(server.metrics().messages_received, 3u);
}

// ---------------------------------------------------------------------------
// Writing

class ConnectedServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = socket_path("conn.sock");
        ASSERT_GE(server_.createsocket(-1, path_.c_str()), 0);
        rec_.attach(server_);
        server_.start(true);
        ASSERT_TRUE(client_.connectUnix(path_));
        // The client can be connected before the server's loop has run its handler, and until then
        // there is no channel to hand to the test.
        ASSERT_TRUE(wait_until([&] { return rec_.channel() != nullptr; }));
        channel_ = rec_.channel();
    }

    std::string path_;
    Recorder rec_;  // outlives the server, whose stop reports the close
    hv::TcpServer server_;
    Client client_;
    hv::SocketChannelPtr channel_;
};

TEST_F(ConnectedServerTest, ConcurrentWritersEachMessageArrivesWholeAndInOrder) {
    constexpr int kThreads = 8, kEach = 10000;
    const hv::Metrics before = hv::metrics();
    std::atomic<int> failed{0};
    std::atomic<size_t> total{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Lengths vary so that torn messages would show.
                std::string msg = "<" + std::to_string(t) + ":" + std::to_string(i) + ":" +
                                  std::string(static_cast<size_t>(i % 37), 'a' + t) + ">";
                if (channel_->write(msg) != static_cast<int>(msg.size())) ++failed;
                total += msg.size();
            }
        });
    }
    std::atomic<bool> writers_done{false};
    std::string got;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (writers_done.load() && got.size() >= total.load()) break;
            got += client_.readSome(1 << 20, std::chrono::milliseconds(100));
        }
    });
    for (auto& w : writers) w.join();
    writers_done = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(got.size(), total.load());

    std::vector<int> next(kThreads, 0);
    size_t pos = 0, count = 0;
    while (pos < got.size()) {
        ASSERT_EQ(got[pos], '<') << "at " << pos;
        size_t end = got.find('>', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string body = got.substr(pos + 1, end - pos - 1);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(body.c_str(), "%d:%d:", &t, &i), 2) << body;
        ASSERT_TRUE(t >= 0 && t < kThreads) << body;
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
        const std::string fill = body.substr(body.rfind(':') + 1);
        EXPECT_EQ(fill, std::string(static_cast<size_t>(i % 37), 'a' + t)) << body;
        pos = end + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
    const hv::Metrics after = hv::metrics();
    EXPECT_GE(after.writes - before.writes, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_GE(after.bytes_written - before.bytes_written, total.load());
}

TEST_F(ConnectedServerTest, WriteToAClosedChannelReturnsMinusOne) {
    EXPECT_EQ(channel_->write("x"), 1);
    EXPECT_EQ(client_.readSome(1), "x");
    client_.close();
    // The first event was the connect, so the second says the server has noticed the client's
    // close. Only from then on are the states below settled.
    ASSERT_TRUE(wait_until([&] { return rec_.events() == 2; }));
    EXPECT_FALSE(channel_->isOpened());
    EXPECT_TRUE(channel_->isClosed());
    EXPECT_FALSE(channel_->isConnected());
    EXPECT_EQ(channel_->fd(), -1);
    EXPECT_EQ(channel_->write("late"), -1);
    // Even an empty write must report the closed channel and not return 0 for zero bytes written.
    EXPECT_EQ(channel_->write(std::string()), -1);
}

// The test thread does not own the channel's loop, so close() here takes effect in two steps:
// writes are refused at once, while the queued bytes still go out before the socket is closed.
TEST_F(ConnectedServerTest, CloseFromAnotherThreadRejectsWritesAtOnceAndSendsWhatWasQueued) {
    ASSERT_EQ(channel_->write("queued"), 6);
    channel_->close();
    EXPECT_EQ(channel_->write("after"), -1);
    EXPECT_FALSE(channel_->isOpened());
    EXPECT_EQ(client_.readSome(6), "queued");
    EXPECT_TRUE(client_.waitClosed());
    ASSERT_TRUE(wait_until([&] { return rec_.events() == 2; }));
}

TEST_F(ConnectedServerTest, ContextPointerIsSharedAcrossThreads) {
    struct Ctx {
        int sid = 7;
    };
    EXPECT_EQ(channel_->getContextPtr<Ctx>(), nullptr);
    auto ctx = channel_->newContextPtr<Ctx>();
    std::atomic<bool> stop{false};
    // Reads the context over and over while the test thread replaces it 1,000 times. Whichever
    // object the reader gets, it must still be whole, with its sid of 7, even if it has been
    // replaced in the meantime.
    std::thread reader([&] {
        while (!stop) {
            auto p = channel_->getContextPtr<Ctx>();
            if (p) {
                EXPECT_EQ(p->sid, 7);
            }
        }
    });
    for (int i = 0; i < 1000; ++i) channel_->setContextPtr(std::make_shared<Ctx>());
    // The reader is stopped and joined before the context is deleted, so the null check at the end
    // runs without any other user of the channel's context.
    stop = true;
    reader.join();
    channel_->deleteContextPtr();
    EXPECT_EQ(channel_->contextPtr(), nullptr);
}

TEST(ServerMetricsTest, AnyFreePortIsListedAsTheBoundPort) {
    hv::TcpServer server;
    ASSERT_GE(server.createsocket(0, "127.0.0.1"), 0);
    ASSERT_GT(server.port, 0);
    bool listed = false;
    for (const auto& s : hv::server_metrics()) {
        EXPECT_NE(s.address, "127.0.0.1:0");
        listed = listed || s.address == "127.0.0.1:" + std::to_string(server.port);
    }
    EXPECT_TRUE(listed);
}

// Gives every accepted channel the output limit `limit` and a small send
// buffer, so that a peer that does not read reaches the limit soon.
void limit_each_channel(hv::TcpServer& server, uint32_t limit) {
    auto on_conn = server.onConnection;
    server.onConnection = [limit, on_conn](const hv::SocketChannelPtr& ch) {
        if (ch->isConnected()) {
            ch->setMaxWriteBufsize(limit);
            int small = 4096;
            ::setsockopt(ch->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        }
        if (on_conn) on_conn(ch);
    };
}

// The error line names the peer as the other log lines do: a TCP client
// by its address, a UNIX client (whose address has no path) by its process.
struct LimitCase {
    const char* name;
    bool unix_socket;
};

class OutputLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutputLimitTest, PeerThatNeverReadsIsDisconnectedNamedInTheLogAndMemoryStaysBounded) {
    const LimitCase& tc = GetParam();
    testsupport::LogCapture logs;
    Recorder rec;
    hv::TcpServer server;
    const std::string path = socket_path("limit.sock");
    if (tc.unix_socket) {
        ::unlink(path.c_str());
        ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    } else {
        ASSERT_GE(server.createsocket(0, "127.0.0.1"), 0);
        ASSERT_GT(server.port, 0);
    }
    constexpr uint32_t kLimit = 64 * 1024;
    rec.attach(server);
    limit_each_channel(server, kLimit);
    server.start(true);
    Client c;
    ASSERT_TRUE(tc.unix_socket ? c.connectUnix(path) : c.connectTcp(server.port, 4096));
    ASSERT_TRUE(wait_until([&] { return rec.channel() != nullptr; }));
    hv::SocketChannelPtr ch = rec.channel();
    const uint64_t closed_before = hv::metrics().closed_over_limit;

    const std::string msg(1024, 'm');
    size_t max_seen = 0;
    int result = 0, writes = 0;
    for (; writes < 100000; ++writes) {
        result = ch->write(msg);
        max_seen = std::max(max_seen, ch->writeBufsize());
        if (result < 0) break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(writes, 100000);
    EXPECT_LE(max_seen, kLimit);
    EXPECT_EQ(ch->write(msg), -1);
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(wait_until([&] { return rec.events() == 2; }));
    EXPECT_EQ(hv::metrics().closed_over_limit, closed_before + 1);
    auto lines = logs.matching(testsupport::LogCapture::Line::kLogger, "output limit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    // The client is this process.
    const std::string peer = tc.unix_socket ? "(unix, uid " + std::to_string(getuid()) + " pid " +
                                                  std::to_string(getpid()) + "): "
                                            : "(" + ch->peeraddr() + "): ";
    EXPECT_NE(lines[0].text.find("channel " + std::to_string(ch->id()) + " " + peer),
              std::string::npos)
        << lines[0].text;
    if (!tc.unix_socket) {
        EXPECT_NE(ch->peeraddr().find("127.0.0.1:"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, OutputLimitTest,
                         ::testing::Values(LimitCase{"Tcp", false}, LimitCase{"Unix", true}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) {
                             return std::string(i.param.name);
                         });

// The closed-over-limit hook: once per socket channel closed over its limit, on its loop after
// the close has been reported; not for other closes.
struct HookRecord {
    std::atomic<int> calls{0};
    std::atomic<int> off_loop{0};           // calls made off the channel's loop
    std::atomic<int> before_disconnect{0};  // calls before onConnection saw the close
};

class HookGuard {
  public:
    explicit HookGuard(std::function<void()> fn) { hv::setClosedOverLimitHook(std::move(fn)); }
    ~HookGuard() { hv::setClosedOverLimitHook(nullptr); }
};

enum class Ending { kWritePastLimit, kCloseOverLimit, kClose, kPeerHangsUp };

struct HookCase {
    const char* name;
    Ending ending;
    int calls;
};

class ClosedOverLimitHookTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(ClosedOverLimitHookTest, RunsOnceForACutOnTheLoopAfterTheClose) {
    const HookCase& tc = GetParam();
    constexpr uint32_t kLimit = 64 * 1024;
    Recorder rec;
    hv::TcpServer server;
    ASSERT_GE(server.createsocket(0, "127.0.0.1"), 0);
    rec.attach(server);
    limit_each_channel(server, kLimit);
    server.start(true);
    const hv::EventLoopPtr loop = server.loop(0);
    HookRecord hook;
    HookGuard guard([&] {
        if (!loop->isInLoopThread()) ++hook.off_loop;
        if (rec.events() < 2) ++hook.before_disconnect;
        ++hook.calls;
    });
    Client c;
    ASSERT_TRUE(c.connectTcp(server.port, 4096));
    ASSERT_TRUE(wait_until([&] { return rec.channel() != nullptr; }));
    hv::SocketChannelPtr ch = rec.channel();

    switch (tc.ending) {
        case Ending::kWritePastLimit: {
            const std::string msg(1024, 'm');
            int writes = 0;
            while (writes < 100000 && ch->write(msg) > 0) ++writes;
            ASSERT_LT(writes, 100000);
            break;
        }
        case Ending::kCloseOverLimit:
            ASSERT_EQ(ch->write(std::string(8192, 'q')), 8192);
            ch->closeOverLimit(4096);
            ch->closeOverLimit(4096);  // a second close of the same channel is none
            break;
        case Ending::kClose:
            ch->close();
            break;
        case Ending::kPeerHangsUp:
            c.close();
            break;
    }
    ASSERT_TRUE(wait_until([&] { return rec.events() == 2; }));
    // A task queued now runs after the close's task and its hook.
    const auto drain = [&] {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        loop->queueInLoop([ran] { *ran = true; });
        return wait_until([ran] { return ran->load(); });
    };
    ASSERT_TRUE(drain());
    EXPECT_EQ(hook.calls.load(), tc.calls);
    EXPECT_EQ(hook.off_loop.load(), 0);
    EXPECT_EQ(hook.before_disconnect.load(), 0);
    // Writes and cuts after the close are refused and run no hook.
    EXPECT_EQ(ch->write("late"), -1);
    ch->closeOverLimit(4096);
    ASSERT_TRUE(drain());
    EXPECT_EQ(hook.calls.load(), tc.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClosedOverLimitHookTest,
    ::testing::Values(HookCase{"WritePastItsLimit", Ending::kWritePastLimit, 1},
                      HookCase{"CloseOverLimit", Ending::kCloseOverLimit, 1},
                      HookCase{"PlainClose", Ending::kClose, 0},
                      HookCase{"PeerHangsUp", Ending::kPeerHangsUp, 0}),
    [](const ::testing::TestParamInfo<HookCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Stopping, limits, worker loops

TEST(StopTest, StopTrueClosesConnectionsJoinsAndClosesTheListeningSocket) {
    const std::string path = socket_path("stop.sock");
    Recorder rec;
    auto server = std::make_unique<hv::TcpServer>();
    ASSERT_GE(server->createsocket(-1, path.c_str()), 0);
    rec.attach(*server);
    server->start(true);
    Client a;
    ASSERT_TRUE(a.connectUnix(path));
    ASSERT_TRUE(wait_until([&] { return rec.events() == 1; }));
    // Holding the loop's pointer lets the test ask for its state after the server has stopped.
    hv::EventLoopPtr loop = server->loop();
    ASSERT_TRUE(loop->isRunning());

    server->stop(true);
    // Checked without polling, here and in the lines below: everything must be finished by the
    // time stop(true) returns.
    EXPECT_FALSE(loop->isRunning());
    EXPECT_EQ(rec.events(), 2u);  // the close was reported before stop returned
    EXPECT_EQ(server->connectionNum(), 0u);
    EXPECT_LT(server->listenfd, 0);
    EXPECT_TRUE(a.waitClosed());
    Client b;
    // The path no longer leads to a listening socket, so connecting fails at once and does not
    // hang in a backlog.
    EXPECT_FALSE(b.connectUnix(path));
    EXPECT_EQ(rec.channel()->write("x"), -1);
    server.reset();  // a second stop through the destructor is harmless
}

TEST(StopTest, MaxConnectionsRefusesTheConnectionsPastTheLimit) {
    const std::string path = socket_path("max.sock");
    Recorder rec;
    hv::TcpServer server;
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    server.setMaxConnectionNum(1);
    rec.attach(server);
    server.start(true);
    testsupport::LogCapture logs;
    Client a;
    ASSERT_TRUE(a.connectUnix(path));
    ASSERT_TRUE(wait_until([&] { return server.connectionNum() == 1; }));
    // A flood of refusals is one line a second at most.
    for (int i = 0; i < 30; ++i) {
        Client b;
        ASSERT_TRUE(b.connectUnix(path));
        EXPECT_TRUE(b.waitClosed());
    }
    EXPECT_EQ(server.connectionNum(), 1u);
    EXPECT_EQ(rec.events(), 1u);
    const auto lines = logs.matching(testsupport::LogCapture::Line::kLogger, "refusing one");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 2u);
}

TEST(WorkerLoopTest, ConnectionsAreSpreadOverTheWorkerLoops) {
    const std::string path = socket_path("workers.sock");
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> connected{0};
    hv::TcpServer server;
    ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
    server.setThreadNum(2);
    server.onConnection = [&](const hv::SocketChannelPtr& ch) {
        if (!ch->isConnected()) return;
        std::lock_guard<std::mutex> lock(m);
        // A set, so several connections on one worker count once; a size of two then means that
        // both workers got some.
        threads.insert(std::this_thread::get_id());
        ++connected;
    };
    server.onMessage = [](const hv::SocketChannelPtr& ch, hv::Buffer* buf) { ch->write(buf); };
    server.start(true);
    std::vector<Client> clients(4);
    for (auto& c : clients) ASSERT_TRUE(c.connectUnix(path));
    // All four must be reported before the ids are compared, since a connect returns before its
    // handler has run.
    ASSERT_TRUE(wait_until([&] { return connected.load() == 4; }));
    for (auto& c : clients) {
        ASSERT_TRUE(c.sendAll("echo"));
        EXPECT_EQ(c.readSome(4), "echo");
    }
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(threads.size(), 2u);
    // The handlers must run on the workers' threads and never on the one that started the server.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TcpServerTest, PortZeroBindsAFreePortAndConnectionsWork) {
    hv::TcpServer server;
    ASSERT_GE(server.createsocket(0, "127.0.0.1"), 0);
    // Port 0 lets the kernel choose; createsocket has to store the port it got, as the client
    // below connects to it.
    ASSERT_GT(server.port, 0);
    server.onMessage = [](const hv::SocketChannelPtr& ch, hv::Buffer* buf) { ch->write(buf); };
    server.start(true);
    Client c;
    ASSERT_TRUE(c.connectTcp(server.port));
    ASSERT_TRUE(c.sendAll("ping"));
    EXPECT_EQ(c.readSome(4), "ping");
    // Names under .invalid never resolve, so this must come back as an error value.
    int bad = server.createsocket(0, "not-an-address.invalid");
    EXPECT_LT(bad, 0);
}

// ---------------------------------------------------------------------------
// Transport-backed channels

class FakeBackend : public hv::ChannelBackend {
  public:
    // Takes everything while open and keeps one entry per call, so a test can check where writes
    // begin and end as well as their bytes. After close() it returns -1, like a closed socket
    // channel.
    int write(const void* data, int size) override {
        std::lock_guard<std::mutex> lock(m);
        if (!open) return -1;
        written.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
        return size;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(m);
        open = false;
        // Counted, not just flagged, so that closing twice would be noticed.
        ++closes;
    }
    std::string peeraddr() const override { return "ws://10.0.0.9:4711"; }
    bool isOpened() const override {
        std::lock_guard<std::mutex> lock(m);
        return open;
    }

    mutable std::mutex m;
    bool open = true;
    int closes = 0;
    std::vector<std::string> written;
};

TEST(TransportChannelTest, RoutesWritesCloseStateAndAddressToTheTransport) {
    auto t = std::make_shared<FakeBackend>();
    auto ch = std::make_shared<hv::SocketChannel>(t, 0x80000005u);
    EXPECT_EQ(ch->id(), 0x80000005u);
    EXPECT_EQ(static_cast<int>(ch->id()), -2147483643);
    EXPECT_EQ(ch->fd(), -1);
    EXPECT_TRUE(ch->isConnected());
    EXPECT_EQ(ch->peeraddr(), "ws://10.0.0.9:4711");
    EXPECT_EQ(ch->write("abc"), 3);
    std::string event = "{}" + std::string("\x05\x07\x07\x05", 4);
    EXPECT_EQ(ch->write(event.data(), static_cast<int>(event.size())), 6);
    ch->close();
    EXPECT_FALSE(ch->isOpened());
    EXPECT_FALSE(ch->isConnected());
    EXPECT_EQ(ch->write("late"), -1);
    std::lock_guard<std::mutex> lock(t->m);
    EXPECT_EQ(t->written, (std::vector<std::string>{"abc", event}));
    EXPECT_EQ(t->closes, 1);
}

TEST(TransportChannelTest, ACutIsLeftToTheTransportAndRunsNoHook) {
    std::atomic<int> calls{0};
    HookGuard guard([&] { ++calls; });
    auto t = std::make_shared<FakeBackend>();
    auto ch = std::make_shared<hv::SocketChannel>(t);
    ch->closeOverLimit(1024);
    EXPECT_FALSE(ch->isOpened());
    EXPECT_EQ(calls.load(), 0);
    std::lock_guard<std::mutex> lock(t->m);
    EXPECT_EQ(t->closes, 1);
}

TEST(TransportChannelTest, IdZeroTakesFreshProcessWideIds) {
    auto t = std::make_shared<FakeBackend>();
    hv::SocketChannel a(t), b(t);
    EXPECT_NE(a.id(), 0u);
    EXPECT_NE(a.id(), b.id());
}

}  // namespace
