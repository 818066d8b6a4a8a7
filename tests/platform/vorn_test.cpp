// The IPC bus over real UNIX-domain sockets in the test's device root: two
// peers talking, the wire format, what is discarded, and joining and leaving.
#include "vorn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "device_paths.h"
#include "peers.h"
#include "test_support.h"
#include "unix_socket.h"

namespace {

constexpr uint32_t kWebs = 60;     // the alarm bridge
constexpr uint32_t kCfgmgr = 2;    // a sender with a socket
constexpr uint32_t kAlarmd = 3;    // used by the raw-datagram tests
constexpr uint32_t kWebauth = 61;  // in the directory, never started here

std::mutex g_log_mutex;
std::vector<std::string> g_log;

__attribute__((format(printf, 2, 3))) void capture_log(int, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(text);
}

size_t log_count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    size_t n = 0;
    for (const auto& line : g_log)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

std::string socket_path_of(uint32_t id) {
    peer_s p{};
    if (!peers_lookup(&p, static_cast<int>(id)) || !p.has_socket) return {};
    return devpaths::resolve(p.socket_path);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

sockaddr_un address(const std::string& path) {
    sockaddr_un a;
    EXPECT_TRUE(cp::fill_unix_address(path, a)) << path;
    return a;
}

// A datagram socket, bound at `path` unless it is empty.
int raw_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0 || path.empty()) return fd;
    const sockaddr_un a = address(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ssize_t raw_send(int fd, const std::string& to, const std::string& bytes) {
    const sockaddr_un a = address(to);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                  sizeof a);
}

std::string datagram(uint32_t src, uint32_t dst, int32_t cmd, const std::string& payload) {
    vorn_wire_header_t h{};
    h.magic = VORN_WIRE_MAGIC;
    h.version = VORN_WIRE_VERSION;
    h.src_peer = src;
    h.dst_peer = dst;
    h.cmd = cmd;
    h.payload_len = static_cast<uint32_t>(payload.size());
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

vorn_result_t join(uint32_t id) {
    vorn_opts_t opts;
    EXPECT_EQ(vorn_opts_init(&opts, 1), 0);
    opts.own_peer_id = id;
    opts.log = &capture_log;
    return vorn_init(1, 1, &opts);
}

// One peer on the bus for the lifetime of the object.
class Peer {
  public:
    explicit Peer(uint32_t id) {
        const vorn_result_t r = join(id);
        EXPECT_TRUE(r.ok) << "peer " << id << ": " << std::strerror(static_cast<int>(r.value));
        if (r.ok) handle_ = reinterpret_cast<vorn_handle_t>(r.value);
    }
    ~Peer() {
        if (handle_) {
            EXPECT_TRUE(vorn_deinit(handle_).ok);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    vorn_handle_t get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    vorn_handle_t handle_ = nullptr;
};

class VornBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
};

// Waits up to 2 s for one request and pulls it; nullptr when none came.
vorn_msg_t* receive(vorn_handle_t h) {
    const vorn_result_t r = vorn_io_loop(h, 2000);
    EXPECT_TRUE(r.ok);
    if (!r.ok || r.value == 0) return nullptr;
    return vorn_msg_request_pull(h);
}

class VornPayloadTest : public VornBusTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(VornPayloadTest, RequestArrivesWithCommandSourceAndPayloadIntact) {
    Peer webs(kWebs), cfgmgr(kCfgmgr);
    ASSERT_TRUE(webs && cfgmgr);
    std::string payload(GetParam(), '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);

    const vorn_result_t sent =
        vorn_msg_send(cfgmgr.get(), kWebs, 4852, payload.data(), payload.size());
    ASSERT_TRUE(sent.ok) << std::strerror(static_cast<int>(sent.value));
    EXPECT_EQ(sent.value, payload.size());

    vorn_msg_t* msg = receive(webs.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(vorn_msg_get_cmd(msg), 4852);
    EXPECT_EQ(vorn_msg_get_src(msg), kCfgmgr);
    size_t len = 12345;
    const char* data = static_cast<const char*>(vorn_msg_data(msg, &len));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(len, payload.size());
    EXPECT_EQ(std::string(data, len), payload);
    EXPECT_EQ(data[len], '\0');
    vorn_msg_free(msg);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VornPayloadTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{300}, VORN_MAX_PAYLOAD));

TEST_F(VornBusTest, OversizePayloadIsRefused) {
    Peer cfgmgr(kCfgmgr);
    ASSERT_TRUE(cfgmgr);
    const std::string payload(VORN_MAX_PAYLOAD + 1, 'x');
    const vorn_result_t r = vorn_msg_send(cfgmgr.get(), kWebs, 1, payload.data(), payload.size());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(EMSGSIZE));
}

TEST_F(VornBusTest, EachPullTakesOneRequestInOrder) {
    Peer webs(kWebs), cfgmgr(kCfgmgr);
    ASSERT_TRUE(webs && cfgmgr);
    for (int cmd : {4852, 4858, 8216})
        ASSERT_TRUE(vorn_msg_send(cfgmgr.get(), kWebs, cmd, "x", 1).ok);
    for (int cmd : {4852, 4858, 8216}) {
        vorn_msg_t* msg = receive(webs.get());
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(vorn_msg_get_cmd(msg), cmd);
        vorn_msg_free(msg);
    }
    const vorn_result_t idle = vorn_io_loop(webs.get(), 0);
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(idle.value, 0u);
    EXPECT_EQ(vorn_msg_request_pull(webs.get()), nullptr);
}

TEST_F(VornBusTest, IdleWaitEndsAfterTheTimeoutWithNothing) {
    Peer webs(kWebs);
    ASSERT_TRUE(webs);
    const auto start = std::chrono::steady_clock::now();
    const vorn_result_t r = vorn_io_loop(webs.get(), 200);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("idle vorn_io_loop(200) waited %lld ms\n", static_cast<long long>(waited.count()));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, 0u);
    EXPECT_GE(waited.count(), 190);  // it did wait
}

struct BadDatagram {
    const char* what;
    std::string bytes;
    const char* log_text;
};

TEST_F(VornBusTest, MalformedDatagramsAreDiscardedWithALogLine) {
    Peer webs(kWebs);
    ASSERT_TRUE(webs);
    const std::string webs_path = socket_path_of(kWebs);
    // A raw sender bound where peer alarmd lives, so it may speak as alarmd.
    const int raw = raw_socket(socket_path_of(kAlarmd));
    ASSERT_GE(raw, 0) << std::strerror(errno);

    std::string bad_magic = datagram(kAlarmd, kWebs, 4852, "abc");
    bad_magic[0] = 'X';
    std::string bad_version = datagram(kAlarmd, kWebs, 4852, "abc");
    bad_version[4] = 9;
    const std::string full = datagram(kAlarmd, kWebs, 4852, "abcdefgh");
    const BadDatagram cases[] = {
        {"empty datagram", "", "shorter than the header"},
        {"short header", full.substr(0, 10), "shorter than the header"},
        {"bad magic", bad_magic, "bad magic"},
        {"bad version", bad_version, "unsupported version"},
        {"payload cut short", full.substr(0, full.size() - 3), "does not match"},
        {"trailing bytes", full + "zz", "does not match"},
        {"larger than any message",
         datagram(kAlarmd, kWebs, 1, std::string(VORN_MAX_PAYLOAD + 8, 'y')), "larger than"},
        {"for another peer", datagram(kAlarmd, kWebauth, 4852, "abc"), "another peer"},
        {"claims a source it is not", datagram(kCfgmgr, kWebs, 4852, "abc"), "source peer"},
        {"names an unknown source", datagram(22, kWebs, 4852, "abc"), "source peer"},
    };
    for (const BadDatagram& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = log_count(c.log_text);
        ASSERT_EQ(raw_send(raw, webs_path, c.bytes), static_cast<ssize_t>(c.bytes.size()))
            << std::strerror(errno);
        const vorn_result_t r = vorn_io_loop(webs.get(), 100);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, 0u);
        EXPECT_EQ(vorn_msg_request_pull(webs.get()), nullptr);
        EXPECT_EQ(log_count(c.log_text), before + 1);
    }

    // A well-formed datagram from an unbound socket has no verifiable source.
    const int unbound = raw_socket("");
    ASSERT_GE(unbound, 0);
    const size_t before = log_count("source peer");
    const std::string good = datagram(kAlarmd, kWebs, 4852, "abc");
    ASSERT_EQ(raw_send(unbound, webs_path, good), static_cast<ssize_t>(good.size()));
    EXPECT_EQ(vorn_io_loop(webs.get(), 100).value, 0u);
    EXPECT_EQ(log_count("source peer"), before + 1);
    close(unbound);

    // The same bytes from alarmd's socket are a request: the peer still works
    // and the wire format is what a peer written from its description sends.
    ASSERT_EQ(raw_send(raw, webs_path, datagram(kAlarmd, kWebs, 8216, "payload")), 31);
    vorn_msg_t* msg = receive(webs.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(vorn_msg_get_cmd(msg), 8216);
    EXPECT_EQ(vorn_msg_get_src(msg), kAlarmd);
    size_t len = 0;
    const char* data = static_cast<const char*>(vorn_msg_data(msg, &len));
    EXPECT_EQ(std::string(data, len), "payload");
    vorn_msg_free(msg);
    close(raw);
    unlink(socket_path_of(kAlarmd).c_str());
}

TEST_F(VornBusTest, DatagramsFromLibrarySendersMatchTheWireFormat) {
    Peer cfgmgr(kCfgmgr);
    ASSERT_TRUE(cfgmgr);
    const int raw = raw_socket(socket_path_of(kWebs));  // a peer written without the library
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(vorn_msg_send(cfgmgr.get(), kWebs, -7, "hi", 2).ok);
    char buf[64];
    const ssize_t n = recv(raw, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)),
              datagram(kCfgmgr, kWebs, -7, "hi"));
    close(raw);
    unlink(socket_path_of(kWebs).c_str());
}

TEST_F(VornBusTest, SendToAPeerThatIsNotRunningFailsAtOnce) {
    Peer cfgmgr(kCfgmgr);
    ASSERT_TRUE(cfgmgr);
    struct Case {
        const char* what;
        uint32_t dst;
        int code;
    };
    // A socket file left by a peer that ended: nobody answers there.
    const std::string stale = socket_path_of(kWebauth);
    {
        const int fd = raw_socket(stale);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const Case cases[] = {
        {"stale socket file", kWebauth, ECONNREFUSED},
        {"no socket file", kWebs, ENOENT},
        {"not in the directory", 22, ENOENT},
        {"peer without a socket", 0, EADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vorn_result_t r = vorn_msg_send(cfgmgr.get(), c.dst, 4852, "x", 1);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, static_cast<uint64_t>(c.code))
            << std::strerror(static_cast<int>(r.value));
    }
    unlink(stale.c_str());
}

TEST_F(VornBusTest, FullQueueFailsWithEagainInsteadOfBlocking) {
    Peer webs(kWebs), cfgmgr(kCfgmgr);
    ASSERT_TRUE(webs && cfgmgr);
    const std::string payload(4096, 'q');
    int sent = 0;
    vorn_result_t r{true, 0};
    while (sent < 100000) {
        r = vorn_msg_send(cfgmgr.get(), kWebs, 1, payload.data(), payload.size());
        if (!r.ok) break;
        ++sent;
    }
    std::printf("queue took %d messages of %zu bytes before EAGAIN\n", sent, payload.size());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(EAGAIN));
    // Taking one request makes room again.
    vorn_msg_t* msg = receive(webs.get());
    ASSERT_NE(msg, nullptr);
    vorn_msg_free(msg);
    ASSERT_TRUE(
        testsupport::wait_until([&] { return vorn_msg_send(cfgmgr.get(), kWebs, 2, "x", 1).ok; }));
}

TEST_F(VornBusTest, DeinitReleasesTheSocketForTheNextInit) {
    const std::string path = socket_path_of(kWebs);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const vorn_result_t r = join(kWebs);
        ASSERT_TRUE(r.ok) << std::strerror(static_cast<int>(r.value));
        EXPECT_TRUE(exists(path));
        const vorn_result_t d = vorn_deinit(reinterpret_cast<vorn_handle_t>(r.value));
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.value, 0u);
        EXPECT_FALSE(exists(path));
    }
}

TEST_F(VornBusTest, SecondInitOfARunningPeerIsRefusedAndTheFirstKeepsWorking) {
    Peer webs(kWebs), cfgmgr(kCfgmgr);
    ASSERT_TRUE(webs && cfgmgr);
    const vorn_result_t again = join(kWebs);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, static_cast<uint64_t>(EADDRINUSE));
    ASSERT_TRUE(vorn_msg_send(cfgmgr.get(), kWebs, 4852, "x", 1).ok);
    vorn_msg_t* msg = receive(webs.get());
    ASSERT_NE(msg, nullptr);
    vorn_msg_free(msg);
}

TEST_F(VornBusTest, InitReplacesAStaleSocketFileButNotOtherFiles) {
    const std::string path = socket_path_of(kWebs);
    const int fd = raw_socket(path);  // a peer that ended without cleaning up
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(exists(path));
    {
        Peer webs(kWebs);
        EXPECT_TRUE(webs);
    }
    std::ofstream(path) << "not a socket";
    const vorn_result_t r = join(kWebs);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(EADDRINUSE));
    EXPECT_TRUE(exists(path));
    unlink(path.c_str());
}

TEST_F(VornBusTest, DeinitLeavesASocketThatAnotherPeerTookOver) {
    const std::string path = socket_path_of(kWebs);
    const vorn_result_t first = join(kWebs);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(unlink(path.c_str()), 0);  // what a restarting bridge does first
    Peer second(kWebs);
    ASSERT_TRUE(second);
    EXPECT_TRUE(vorn_deinit(reinterpret_cast<vorn_handle_t>(first.value)).ok);
    EXPECT_TRUE(exists(path));
    Peer cfgmgr(kCfgmgr);
    ASSERT_TRUE(vorn_msg_send(cfgmgr.get(), kWebs, 4860, nullptr, 0).ok);
    vorn_msg_t* msg = receive(second.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(vorn_msg_get_cmd(msg), 4860);
    vorn_msg_free(msg);
}

struct InitCase {
    const char* what;
    std::string directory;  // file content; "-" for no file
    uint32_t id;
    int code;
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.what;
}

class VornInitErrorTest : public VornBusTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(VornInitErrorTest, InitFailsWithAnErrnoCode) {
    const InitCase& c = GetParam();
    const std::string file = devpaths::resolve(devpaths::kPeersFile);
    if (c.directory == "-")
        unlink(file.c_str());
    else if (!c.directory.empty())
        std::ofstream(file, std::ios::trunc) << c.directory;
    const vorn_result_t r = join(c.id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(c.code)) << std::strerror(static_cast<int>(r.value));
    EXPECT_GE(log_count("vorn_init"), 1u);
}

const InitCase kInitCases[] = {
    {"not in the directory", "", 22, ENOENT},
    {"id beyond the table", "", 4242, ENOENT},
    {"no directory file", "-", kWebs, ENOENT},
    {"own id left unset", "", VORN_PEER_NONE, EINVAL},
    {"no socket path", "", 0, EADDRNOTAVAIL},
    {"relative socket path", "60:91:webs:true:var/sockets/x.sock\n", kWebs, EINVAL},
    {"path too long once resolved",
     "60:91:webs:true:/var/sockets/" + std::string(90, 'l') + ".sock\n", kWebs, ENAMETOOLONG},
    {"socket directory missing", "60:91:webs:true:/var/no-such-dir/webs.sock\n", kWebs, ENOENT},
};

INSTANTIATE_TEST_SUITE_P(Cases, VornInitErrorTest, ::testing::ValuesIn(kInitCases),
                         testsupport::CaseName{});

TEST_F(VornBusTest, BadArgumentsAreRefused) {
    vorn_opts_t opts;
    EXPECT_EQ(vorn_opts_init(&opts, 2), EINVAL);
    EXPECT_EQ(vorn_opts_init(nullptr, 1), EINVAL);
    ASSERT_EQ(vorn_opts_init(&opts, 1), 0);
    opts.own_peer_id = kWebs;
    EXPECT_EQ(vorn_init(2, 1, &opts).value, static_cast<uint64_t>(EINVAL));
    EXPECT_EQ(vorn_init(1, 1, nullptr).value, static_cast<uint64_t>(EINVAL));
    EXPECT_FALSE(vorn_io_loop(nullptr, 0).ok);
    EXPECT_FALSE(vorn_deinit(nullptr).ok);
    EXPECT_FALSE(vorn_msg_send(nullptr, kWebs, 1, "x", 1).ok);
    EXPECT_EQ(vorn_msg_request_pull(nullptr), nullptr);
    vorn_msg_free(nullptr);
    EXPECT_FALSE(exists(socket_path_of(kWebs)));
}

}  // namespace
