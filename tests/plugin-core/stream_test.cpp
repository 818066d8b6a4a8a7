// The client event stream on real connected channels: every event arrives
// as its text followed by 0x05 0x07 0x07 0x05, never interleaved.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

#include "device_paths.h"
#include "hv/TcpServer.h"
#include "plugin_test_util.h"
#include "socket_read.h"
#include "test_support.h"
#include "unix_socket.h"

namespace {

using coretest::delimiter;
using coretest::with_delimiter;

// A UNIX-socket server of the event library with one client connected to
// it: `channel` is the server's side, `client` the peer's descriptor.
class ConnectedChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        plugin.init_unpack_settings_client();
        path = devpaths::resolve("/var/sockets/core-stream-test.sock");
        ::unlink(path.c_str());
        server.setThreadNum(0);
        server.onConnection = [this](const std::shared_ptr<hv::SocketChannel>& ch) {
            std::lock_guard<std::mutex> lock(mutex);
            if (ch->isConnected()) channel = ch;
        };
        ASSERT_GE(server.createsocket(-1, path.c_str()), 0);
        server.start(true);

        std::string error;
        client = cp::connect_unix(path, &error).release();
        ASSERT_GE(client, 0) << error;
        ASSERT_TRUE(testsupport::wait_until([this] { return server_channel() != nullptr; }));
    }
    void TearDown() override {
        if (client >= 0) ::close(client);
        server.stop(true);
        ::unlink(path.c_str());
    }

    std::shared_ptr<hv::SocketChannel> server_channel() {
        std::lock_guard<std::mutex> lock(mutex);
        return channel;
    }

    // Reads exactly n bytes (bounded wait); what came when it gives up.
    std::string read_bytes(size_t n, int timeout_ms = 5000) {
        return testsupport::read_bytes(client, n, std::chrono::milliseconds(timeout_ms));
    }
    // True when nothing more arrives within a short while.
    bool quiet() {
        pollfd p{client, POLLIN, 0};
        return ::poll(&p, 1, 100) == 0;
    }

    config_plugin plugin;
    hv::TcpServer server;
    std::string path;
    std::mutex mutex;
    std::shared_ptr<hv::SocketChannel> channel;
    int client = -1;
};

TEST_F(ConnectedChannel, AnEventOfNBytesArrivesAsNPlusFourBytes) {
    const std::string texts[] = {
        R"({"info":[],"name":"x","type":1})",
        R"({"name":"Grüße ✓"})",
        std::string(R"({"pad":")") + std::string(300000, 'a') + R"("})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        plugin.send_to_channel(server_channel(), text);
        const std::string got = read_bytes(text.size() + 4);
        ASSERT_EQ(got.size(), text.size() + 4);
        EXPECT_EQ(got, with_delimiter(text));
        EXPECT_EQ(got.substr(text.size()), std::string("\x05\x07\x07\x05", 4));
        EXPECT_TRUE(quiet());
    }
}

TEST_F(ConnectedChannel, EventsFollowEachOtherWithNothingBetween) {
    plugin.send_to_channel(server_channel(), std::string(R"({"a":1})"));
    plugin.send_to_channel(server_channel(), std::string(R"({"b":2})"));
    const std::string expected = with_delimiter(R"({"a":1})") + with_delimiter(R"({"b":2})");
    EXPECT_EQ(read_bytes(expected.size()), expected);
    EXPECT_TRUE(quiet());
}

TEST_F(ConnectedChannel, ConcurrentWritersNeverSplitATextFromItsDelimiter) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 400;
    auto ch = server_channel();
    // Filled completely before the writers start, so the threads only read it and need no lock.
    std::vector<std::vector<std::string>> texts(kThreads);
    size_t expected = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEvents; ++i) {
            // Sizes vary so that writes do not line up with socket buffers.
            const nlohmann::json event = {
                {"n", i}, {"pad", std::string(i % 97 * 13, 'x')}, {"t", t}};
            texts[t].push_back(event.dump());
            expected += texts[t].back().size() + 4;
        }
    std::string stream;
    // Reads while the writers are still sending, so the stream is drained under load. The string
    // is examined only after the join.
    std::thread reader([&] { stream = read_bytes(expected, 10000); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (const auto& text : texts[t]) plugin.send_to_channel(ch, text);
        });
    for (auto& w : writers) w.join();
    reader.join();
    ASSERT_EQ(stream.size(), expected);
    EXPECT_TRUE(quiet());

    // Holds the number expected next from each writer. Events of different writers may mix, but
    // each writer's own must count up from 0.
    std::vector<int> next(kThreads, 0);
    size_t at = 0;
    int events = 0;
    while (at < stream.size()) {
        // JSON text escapes control characters, so these bytes cannot occur inside an event. A
        // text split by another writer would fail to parse or carry a wrong number.
        const size_t end = stream.find(delimiter(), at);
        ASSERT_NE(end, std::string::npos);
        const auto event = nlohmann::json::parse(stream.substr(at, end - at));
        const int t = event["t"].get<int>();
        EXPECT_EQ(event["n"].get<int>(), next[t]++);  // each writer's events in its order
        at = end + 4;
        ++events;
    }
    EXPECT_EQ(events, kThreads * kEvents);
}

TEST_F(ConnectedChannel, WritingToAClosedConnectionDoesNothing) {
    auto ch = server_channel();
    ::close(client);
    // Keeps TearDown from closing the same descriptor number a second time.
    client = -1;
    // The server learns of the close on its own thread; without this wait the send could still
    // meet an open connection.
    ASSERT_TRUE(testsupport::wait_until([&] { return !ch->isConnected(); }));
    EXPECT_NO_THROW(plugin.send_to_channel(ch, std::string(R"({"a":1})")));
}

}  // namespace
