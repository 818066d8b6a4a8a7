// libmgr-api2 against the simulator and against a fake service that
// misbehaves in one way at a time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device_paths.h"
#include "hv/hlog.h"
#include "mgr_api2.h"
#include "mgrapi_sim/simulator.h"
#include "test_support.h"
#include "unix_socket.h"

using nlohmann::json;
using testsupport::LogCapture;

namespace {

std::string mgr_socket() {
    return devpaths::resolve(devpaths::kMgrApiSocket);
}

// A service on the mgr-api socket that answers every connection with
// `behaviour(fd)`, one connection at a time.
class fake_service {
  public:
    explicit fake_service(std::function<void(int)> behaviour) : behaviour_(std::move(behaviour)) {
        ::unlink(mgr_socket().c_str());
        std::string error;
        listener_ = cp::listen_unix(mgr_socket(), 16, &error);
        EXPECT_TRUE(listener_) << error;
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_.get(), nullptr, nullptr);
                if (c < 0) return;
                if (stopping_) {
                    ::close(c);
                    return;
                }
                behaviour_(c);
                ::close(c);
            }
        });
    }
    ~fake_service() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        listener_.reset();
        ::unlink(mgr_socket().c_str());
    }

  private:
    std::function<void(int)> behaviour_;
    cp::unique_fd listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void send_text(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return; otherwise SIGPIPE would end the test program.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// A service behaviour: takes the request, sends `reply` (maybe nothing, maybe
// cut short) and closes.
std::function<void(int)> reads_then_sends(std::string reply) {
    return [reply = std::move(reply)](int fd) {
        std::string r;
        testsupport::recv_until_nul(fd, r);
        send_text(fd, reply);
    };
}

class timeout_guard {
  public:
    explicit timeout_guard(int ms) { mgrapi2::set_timeout_ms(ms); }
    // Goes back to the default, not to the value set before, so guards must not be nested.
    ~timeout_guard() { mgrapi2::set_timeout_ms(0); }
};

size_t error_lines(const LogCapture& log) {
    size_t n = 0;
    for (const auto& l : log.lines())
        if (l.sink == LogCapture::Line::kLogger && l.level == LOG_LEVEL_ERROR) ++n;
    return n;
}

}  // namespace

TEST(MgrApiClient, ConcurrentCallsEachGetTheirOwnAnswer) {
    mgrsim::simulator::options o;
    o.use_bus = false;
    o.limits.debug_methods = true;
    mgrsim::simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    constexpr int kThreads = 8;
    constexpr int kCalls = 40;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &mismatches, &failures] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string token =
                    "thread-" + std::to_string(t) + "-call-" + std::to_string(i) + "-\xc3\xa9";
                json request = {{"method", "debug.echo"}, {"args", {{"token", token}}}};
                json answer = json::object();
                if (!mgrapi2_rpc_query(request, answer)) {
                    ++failures;
                    continue;
                }
                if (answer.value(json::json_pointer("/data/token"), std::string()) != token)
                    ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// An error answer is an answer: the call succeeded in getting it.
TEST(MgrApiClient, ServiceErrorFillsTheErrorDocumentAndAnswersTrue) {
    mgrsim::simulator::options o;
    o.use_bus = false;
    o.limits.debug_methods = true;
    mgrsim::simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    LogCapture log;

    json request = {{"method", "no.such.method"}};
    json answer = nullptr;
    EXPECT_TRUE(mgrapi2_rpc_query(request, answer));
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], mgrsim::kErrUnknownMethod);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("no.such.method"),
              std::string::npos);
    EXPECT_EQ(error_lines(log), 0u) << "a service error is an answer, not a transport failure";

    json ok_request = {{"method", "configuration.is_changed"}};
    json ok_answer = json::object();
    EXPECT_TRUE(mgrapi2_rpc_query(ok_request, ok_answer));
    EXPECT_EQ(ok_answer, json::parse(R"({"data":{"is_changed":false}})"));
}

// One way for the transport to fail: how the fake service behaves (none: no
// service at all), and what the single error line must mention.
struct failure_case {
    const char* name;
    std::function<void(int)> behaviour;  // empty: no fake service
    bool stale_socket_file;              // a socket file nobody listens on
    const char* expected_text;
    size_t padding = 0;  // bytes added to the request
    // The client's deadline. Cases about size rather than time get a long
    // one, so that a loaded machine cannot turn them into a timeout.
    int timeout_ms = 400;
};

class MgrApiClientFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(MgrApiClientFailure, AnswersFalseWithinTheTimeoutLeavesAnswerAndLogsOneLine) {
    const failure_case& c = GetParam();
    const int timeout_ms = c.timeout_ms;
    timeout_guard timeout(timeout_ms);
    ::unlink(mgr_socket().c_str());
    std::unique_ptr<fake_service> fake;
    if (c.behaviour) fake = std::make_unique<fake_service>(c.behaviour);
    if (c.stale_socket_file) {
        std::string error;
        ASSERT_TRUE(testsupport::leave_stale_unix_socket(mgr_socket(), &error)) << error;
    }

    LogCapture log;
    json request = {{"method", "configuration.is_changed"}};
    if (c.padding) request["pad"] = std::string(c.padding, 'p');
    json answer = {{"preset", true}};
    const json before = answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mgrapi2_rpc_query(request, answer));
    const auto took = std::chrono::steady_clock::now() - start;
    // Bound against a hang, not a speed figure: generous for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(timeout_ms * 3 + 1000));
    EXPECT_EQ(answer, before);

    const auto lines = log.lines();
    std::vector<std::string> errors;
    for (const auto& l : lines)
        if (l.sink == LogCapture::Line::kLogger && l.level == LOG_LEVEL_ERROR)
            errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(mgr_socket()), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("configuration.is_changed"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.expected_text), std::string::npos) << errors[0];
    fake.reset();
    ::unlink(mgr_socket().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Transport, MgrApiClientFailure,
    ::testing::Values(
        failure_case{"Absent", nullptr, false, "no such socket"},
        failure_case{"Refused", nullptr, true, "connection refused"},
        failure_case{"ClosesWithoutAnswer", reads_then_sends(""), false, "without answering"},
        failure_case{"ClosesMidAnswer", reads_then_sends(R"({"data":{"is_cha)"), false,
                     "in the middle of the answer"},
        failure_case{"MalformedJson", reads_then_sends(std::string("{\"data\":tru}") + '\0'), false,
                     "not valid JSON"},
        failure_case{"InvalidUtf8InAnswer",
                     reads_then_sends(std::string("{\"data\":\"\xff\"}") + '\0'), false,
                     "not valid JSON"},
        failure_case{"AnswerNotAnObject", reads_then_sends(std::string("[1,2]") + '\0'), false,
                     "not an object"},
        failure_case{"NoAnswerWithinTheTimeout",
                     [](int fd) {
                         std::string r;
                         testsupport::recv_until_nul(fd, r);
                         char c;
                         (void)::recv(fd, &c, 1, 0);  // until the client gives up
                     },
                     false, "no answer within 400 ms"},
        failure_case{"NeverReadsALargeRequest",
                     [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); },
                     false, "did not take the request within 400 ms", size_t{8} << 20},
        failure_case{"AnswerOverTheLimit",
                     [](int fd) {
                         std::string r;
                         testsupport::recv_until_nul(fd, r);
                         const std::string chunk(1 << 20, 'x');
                         send_text(fd, "{\"data\":\"");
                         for (size_t i = 0; i <= (mgrapi2::kMaxAnswerBytes >> 20); ++i)
                             send_text(fd, chunk);
                     },
                     false, "answer exceeds", 0, 10000}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

TEST(MgrApiClient, RequestThatCannotBeSerialisedFailsWithoutSending) {
    std::atomic<int> connections{0};
    // Counts accepted connections, so a client that connected before serialising the request would
    // be noticed.
    fake_service fake([&connections](int) { ++connections; });
    LogCapture log;
    // The byte 0xff makes the string invalid UTF-8, which the JSON library refuses to dump by
    // default.
    json request = {{"method", "debug.echo"}, {"args", {{"text", "bad \xff byte"}}}};
    json answer = {{"preset", 1}};
    EXPECT_FALSE(mgrapi2_rpc_query(request, answer));
    EXPECT_EQ(answer, json({{"preset", 1}}));
    ASSERT_EQ(error_lines(log), 1u);
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "cannot be serialised"), 1u);
    EXPECT_EQ(connections.load(), 0);
}

TEST(MgrApiClient, SlowServiceHitsTheSetTimeoutAndTheNextCallStillWorks) {
    mgrsim::simulator::options o;
    o.use_bus = false;
    o.limits.debug_methods = true;
    mgrsim::simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    timeout_guard timeout(200);
    LogCapture log;
    json slow = {{"method", "debug.sleep"}, {"args", {{"ms", 2000}}}};
    json answer = json::object();
    EXPECT_FALSE(mgrapi2_rpc_query(slow, answer));
    EXPECT_EQ(answer, json::object());
    EXPECT_EQ(log.count(LogCapture::Line::kLogger, "no answer within 200 ms"), 1u);

    json quick = {{"method", "debug.sleep"}, {"args", {{"ms", 0}}}};
    EXPECT_TRUE(mgrapi2_rpc_query(quick, answer));
    EXPECT_EQ(answer["data"]["slept_ms"], 0);
}

TEST(MgrApiClient, TimeoutSetterFallsBackToTheDefault) {
    mgrapi2::set_timeout_ms(1234);
    EXPECT_EQ(mgrapi2::timeout_ms(), 1234);
    // Zero removes the override of 1234 and is not itself used as a timeout.
    mgrapi2::set_timeout_ms(0);
    const char* env = std::getenv("MGRAPI2_TIMEOUT_MS");
    // The default is checked only when the environment does not set MGRAPI2_TIMEOUT_MS.
    if (!env) {
        EXPECT_EQ(mgrapi2::timeout_ms(), mgrapi2::kDefaultTimeoutMs);
    }
}
