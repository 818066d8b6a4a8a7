// The management service simulator over its real sockets: the methods through
// libmgr-api2, notifications on the IPC bus (the test is peer 60) and on the
// mgr-api event socket (the test listens there itself), the users file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "alarm-records.h"
#include "device_paths.h"
#include "mgr_api2.h"
#include "mgrapi_sim/simulator.h"
#include "mgrapi_sim/users.h"
#include "peers.h"
#include "test_support.h"
#include "unix_socket.h"
#include "vorn.h"

using nlohmann::json;

namespace {

// The plug-in's side of the IPC bus: peer 60.
class bus_peer {
  public:
    // A failed init leaves ok_ false and the handle unset, and the destructor then skips the
    // deinit. Tests assert ok() before the first next().
    bus_peer() {
        vorn_opts_t o;
        vorn_opts_init(&o, 1);
        o.own_peer_id = 60;
        o.log = vorn_log_null;
        const vorn_result_t r = vorn_init(1, 1, &o);
        ok_ = r.ok;
        // On success the result carries the handle as an integer in its value field, hence the
        // cast through uintptr_t.
        if (ok_) handle_ = reinterpret_cast<vorn_handle_t>(static_cast<uintptr_t>(r.value));
    }
    ~bus_peer() {
        if (ok_) vorn_deinit(handle_);
    }
    bool ok() const { return ok_; }

    // The next request within `timeout`: its command and payload.
    bool next(int& cmd, std::string& payload, std::chrono::milliseconds timeout) {
        // The body runs before the clock is checked, so even a zero timeout polls once, and a call
        // can overrun its timeout by the length of one poll. When it returns false, cmd and
        // payload keep what the caller had in them.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            const vorn_result_t r = vorn_io_loop(handle_, 50);
            if (r.ok && r.value != 0) {
                vorn_msg_t* m = vorn_msg_request_pull(handle_);
                // In a do-while, continue jumps to the deadline test, so an event that brings no
                // request can't keep the loop running past the timeout.
                if (!m) continue;
                cmd = vorn_msg_get_cmd(m);
                size_t len = 0;
                const void* data = vorn_msg_data(m, &len);
                // The bytes are copied out before the message is freed below. The explicit length
                // keeps embedded NULs, which the binary alarm record in the reload test needs.
                payload.assign(static_cast<const char*>(data), len);
                vorn_msg_free(m);
                return true;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

  private:
    bool ok_ = false;
    vorn_handle_t handle_{};
};

// The plug-in's side of the mgr-api event socket: greets each publisher with
// "1234" and keeps the text before the first NUL of each connection.
class event_socket_listener {
  public:
    event_socket_listener() {
        const std::string path = devpaths::resolve(devpaths::kMgrApiWsSocket);
        ::unlink(path.c_str());
        std::string error;
        listener_ = cp::listen_unix(path, 8, &error);
        EXPECT_TRUE(listener_) << error;
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_.get(), nullptr, nullptr);
                if (c < 0) return;
                (void)::send(c, "1234", 4, MSG_NOSIGNAL);
                std::string text;
                (void)testsupport::recv_until_nul(c, text);  // what came, NUL or not
                ::close(c);
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(text);
            }
        });
    }
    ~event_socket_listener() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        listener_.reset();
        ::unlink(devpaths::resolve(devpaths::kMgrApiWsSocket).c_str());
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    cp::unique_fd listener_;
    std::thread thread_;
    // Guards messages_, which the accept thread writes and the test thread reads.
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

constexpr const char* kAlicePassword = "correct horse 1";
constexpr const char* kBobPassword = "battery staple 2";

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_generate(devpaths::resolve(devpaths::kPeersFile).c_str()).ok);
        users_ = testsupport::root() + "/users-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(mgrsim::add_user(users_, "alice", kAlicePassword).ok);
        ASSERT_TRUE(mgrsim::add_user(users_, "bob", kBobPassword).ok);
        mgrsim::simulator::options o;
        o.limits.debug_methods = true;
        restart(o.limits);
    }
    // A fresh simulator with `limits` in place of the running one.
    void restart(const mgrsim::service_limits& limits) {
        sim_.reset();
        mgrsim::simulator::options o;
        o.users_file = users_;
        o.limits = limits;
        sim_ = std::make_unique<mgrsim::simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }
    static json login_answer(const std::string& name, const std::string& password) {
        return call(
            {{"method", "session.login"}, {"args", {{"username", name}, {"password", password}}}});
    }
    void TearDown() override { sim_.reset(); }

    // The request is taken by value because the library wants a modifiable object. The library's
    // return value is dropped: a refused request shows as "error" in the answer, and a query that
    // gets no answer in time leaves it as the empty object, so checking for "data" catches both.
    static json call(json request) {
        json answer = json::object();
        mgrapi2_rpc_query(request, answer);
        return answer;
    }
    // A call as the host makes it for a logged-in client.
    static json as(int sid, const std::string& name, const std::string& method,
                   json args = json::object()) {
        // Overwrites any "user" the caller put into args. For example, as(5, "bob",
        // "session.logout") sends args {"user":{"sid":5,"name":"bob"}}. The service checks the two
        // together, so a test can pass a mismatched pair on purpose.
        args["user"] = {{"sid", sid}, {"name", name}};
        return call({{"method", method}, {"args", args}});
    }
    // Returns 0 if the answer has no session id; real ids are greater than 0. The check is an
    // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    static int login(const std::string& name, const std::string& password) {
        const json a = call(
            {{"method", "session.login"}, {"args", {{"username", name}, {"password", password}}}});
        EXPECT_TRUE(a.contains("data")) << a.dump();
        return a.value(json::json_pointer("/data/sid"), 0);
    }
    // Needs no user or session. An answer without the field also reads as false, so a false result
    // by itself doesn't prove that the call worked.
    static bool is_changed() {
        return call({{"method", "configuration.is_changed"}})
            .value(json::json_pointer("/data/is_changed"), false);
    }

    std::string users_;
    // Held by pointer so that a test can stop the service midway, as the stale socket test does.
    std::unique_ptr<mgrsim::simulator> sim_;
};

// Follows one change from candidate to running: set makes is_changed true, and commit makes it
// false again and puts a single message on the bus.
TEST_F(SimTest, CommitPublishesExactlyOneAppliedNotification) {
    bus_peer bus;
    ASSERT_TRUE(bus.ok());
    const int alice = login("alice", kAlicePassword);
    ASSERT_TRUE(as(alice, "alice", "configuration.edit_mode.enter").contains("data"));
    EXPECT_FALSE(is_changed());
    const json set = as(alice, "alice", "configuration.set",
                        {{"path", "/system/hostname"}, {"value", "edge-1"}});
    ASSERT_TRUE(set.contains("data")) << set.dump();
    EXPECT_TRUE(is_changed());

    const json commit = as(alice, "alice", "configuration.commit");
    ASSERT_TRUE(commit.contains("data")) << commit.dump();
    int cmd = 0;
    // Starts non-empty so that the check for an empty payload below proves that next() really
    // overwrote it.
    std::string payload = "x";
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4852);
    EXPECT_TRUE(payload.empty());
    // Proving that nothing arrives costs the full 300 ms, so the window is kept much shorter than
    // the 5 seconds allowed for an expected message.
    EXPECT_FALSE(bus.next(cmd, payload, std::chrono::milliseconds(300)))
        << "a second notification, command " << cmd;

    EXPECT_FALSE(is_changed());
    // Asks for the running source explicitly, because the candidate held the new value even before
    // the commit.
    EXPECT_EQ(as(alice, "alice", "configuration.get",
                 {{"path", "/system/hostname"}, {"source", "running"}})["data"]["value"],
              "edge-1");
}

// Each message is pulled before the next step publishes another, which ties each command number to
// one method: 4859 to rollback, 4852 to commit and 4858 to restore.
TEST_F(SimTest, RollbackAndRestorePublishTheirCommands) {
    bus_peer bus;
    ASSERT_TRUE(bus.ok());
    const int alice = login("alice", kAlicePassword);
    as(alice, "alice", "configuration.edit_mode.enter");
    int cmd = 0;
    std::string payload;

    as(alice, "alice", "configuration.set", {{"path", "/system/contact"}, {"value", "ops"}});
    ASSERT_TRUE(as(alice, "alice", "configuration.rollback").contains("data"));
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4859);
    EXPECT_FALSE(is_changed());

    // The rollback above discarded the first edit, so the value has to be set again for the commit
    // to have something to apply.
    as(alice, "alice", "configuration.set", {{"path", "/system/contact"}, {"value", "ops"}});
    as(alice, "alice", "configuration.commit");
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4852);
    ASSERT_TRUE(as(alice, "alice", "configuration.restore").contains("data"));
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4858);
    // Restore goes back to the default configuration, not to the last commit, which contained the
    // contact.
    EXPECT_EQ(sim_->state().running(), mgrsim::service::default_configuration());
    EXPECT_FALSE(is_changed());
}

// The timeout is in seconds. The commit takes effect and publishes 4852 at once; when a second
// passes without a confirm, the service undoes it by itself and publishes 4859, the same command
// as an explicit rollback.
TEST_F(SimTest, UnconfirmedCommitRollsBackAfterItsTimeout) {
    bus_peer bus;
    ASSERT_TRUE(bus.ok());
    const int alice = login("alice", kAlicePassword);
    as(alice, "alice", "configuration.edit_mode.enter");
    as(alice, "alice", "configuration.set", {{"path", "/system/hostname"}, {"value", "trial"}});
    const json commit = as(alice, "alice", "configuration.commit", {{"confirm_timeout", 1}});
    ASSERT_EQ(commit["data"]["confirm_timeout"], 1) << commit.dump();
    // A second commit while the first awaits confirmation is refused.
    EXPECT_EQ(as(alice, "alice", "configuration.commit")["error"]["code"], mgrsim::kErrConflict);

    int cmd = 0;
    std::string payload;
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4852);
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4859);
    EXPECT_EQ(sim_->state().running(), mgrsim::service::default_configuration());
    // The candidate is reset along with running, so the refused trial value doesn't linger as a
    // pending edit.
    EXPECT_EQ(sim_->state().candidate(), mgrsim::service::default_configuration());
    // Once the rollback has happened there is no commit left to confirm, so a late confirm is a
    // conflict and does not bring the value back.
    EXPECT_EQ(as(alice, "alice", "configuration.confirm")["error"]["code"], mgrsim::kErrConflict);
}

// The counterpart of the previous test: the confirm arrives within the one second allowed,
// publishes 4860 after the commit's 4852, and cancels the rollback. The final 1500 ms wait
// outlasts the timeout, so a timer left running would be noticed.
TEST_F(SimTest, ConfirmedCommitStays) {
    bus_peer bus;
    ASSERT_TRUE(bus.ok());
    const int alice = login("alice", kAlicePassword);
    as(alice, "alice", "configuration.edit_mode.enter");
    as(alice, "alice", "configuration.set", {{"path", "/system/hostname"}, {"value", "kept"}});
    as(alice, "alice", "configuration.commit", {{"confirm_timeout", 1}});
    ASSERT_TRUE(as(alice, "alice", "configuration.confirm").contains("data"));
    int cmd = 0;
    std::string payload;
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4852);
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 4860);
    // Past the confirm timeout nothing rolls back.
    EXPECT_FALSE(bus.next(cmd, payload, std::chrono::milliseconds(1500))) << "command " << cmd;
    EXPECT_EQ(sim_->state().running()["system"]["hostname"], "kept");
}

TEST_F(SimTest, ReloadPublishesTheShutdownTimerAlarmWithTheReloadMoment) {
    bus_peer bus;
    ASSERT_TRUE(bus.ok());
    const int alice = login("alice", kAlicePassword);
    // The service reads its clock somewhere between before and after, so the result is checked
    // against a range. With before 1000, after 1001 and a delay of 30, the answer must lie between
    // 1030 and 1031.
    const int64_t before = std::time(nullptr);
    const json a = as(alice, "alice", "system.reload", {{"delay", 30}});
    const int64_t after = std::time(nullptr);
    ASSERT_TRUE(a.contains("data")) << a.dump();
    // Despite its name this is an absolute time in seconds since the epoch, not the number of
    // seconds left.
    const int64_t at = a["data"]["time_before_reload"];
    EXPECT_GE(at, before + 30);
    EXPECT_LE(at, after + 30);

    int cmd = 0;
    std::string payload;
    ASSERT_TRUE(bus.next(cmd, payload, std::chrono::seconds(5)));
    EXPECT_EQ(cmd, 8216);
    // The payload is the fixed alarm_s record followed directly by the message text and its NUL,
    // so even an empty text needs one byte beyond the struct. Checked fatally because the reads
    // below index into those bytes.
    ASSERT_GE(payload.size(), sizeof(alarm_s) + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    // Builds the number byte by byte, so neither the alignment of the string's buffer nor the
    // host's byte order matters. The bytes 5a 00 00 00 give 90. Widening to uint32_t before the
    // shift keeps a high top byte from overflowing a signed int.
    auto le32 = [](const uint8_t* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    EXPECT_EQ(le32(bytes + offsetof(alarm_s, alarm_code)), 90u);
    // The record carries the moment in 32 bits, and it must equal the one in the method's answer,
    // so both have to come from a single computation.
    EXPECT_EQ(static_cast<int32_t>(le32(bytes + offsetof(alarm_s, time_before_reload))), at);
    EXPECT_EQ(bytes[offsetof(alarm_s, ap_id)], 0);
    EXPECT_EQ(bytes[sizeof(alarm_s)], 0) << "message_text is empty";
}

// Walks the lock through its states: free, held by alice, refused to bob, taken over by bob, and
// freed again by bob's logout.
TEST_F(SimTest, EditLockIsHeldByOneSessionAndCanBeTakenOver) {
    // Created before any edit mode call so that a publisher finds the socket listening and an
    // unwanted early event would be recorded.
    event_socket_listener events;
    const int alice = login("alice", kAlicePassword);
    const int bob = login("bob", kBobPassword);
    const json available = call({{"method", "configuration.edit_mode.is_available"}});
    EXPECT_EQ(available,
              json::parse(R"({"data":{"is_edit_mode_available":true,"locked_by":null}})"));

    ASSERT_TRUE(as(alice, "alice", "configuration.edit_mode.enter").contains("data"));
    EXPECT_EQ(call({{"method", "configuration.edit_mode.is_available"}}),
              json::parse(R"({"data":{"is_edit_mode_available":false,"locked_by":"alice"}})"));
    // Entering again in the same session is harmless.
    EXPECT_TRUE(as(alice, "alice", "configuration.edit_mode.enter").contains("data"));

    const json refused = as(bob, "bob", "configuration.edit_mode.enter");
    ASSERT_EQ(refused["error"]["code"], mgrsim::kErrConflict) << refused.dump();
    // The refusal has to help the user along: it names the holder and the take_over argument that
    // would override the lock.
    const std::string why = refused["error"]["message"];
    EXPECT_NE(why.find("alice"), std::string::npos) << why;
    EXPECT_NE(why.find("take_over"), std::string::npos) << why;
    EXPECT_EQ(as(bob, "bob", "configuration.set",
                 {{"path", "/system/hostname"}, {"value", "x"}})["error"]["code"],
              mgrsim::kErrConflict);
    // A refused attempt must not notify the holder; a notice is due when the lock really changes
    // hands.
    EXPECT_TRUE(events.messages().empty());

    const json taken = as(bob, "bob", "configuration.edit_mode.enter", {{"take_over", true}});
    ASSERT_TRUE(taken.contains("data")) << taken.dump();
    // The event is recorded by the listener's thread, so it may show up after the method's answer
    // has returned.
    ASSERT_TRUE(testsupport::wait_until([&] { return !events.messages().empty(); }));
    // The comparison below is of the exact text. It works because nlohmann::json keeps object keys
    // sorted, so dump() gives the same string whatever order the keys are written in here. The sid
    // is that of alice, the session that lost the lock, not of bob, who took it.
    const json expected = {
        {"info", json::array({{{"data", {{"message", "your edit lock was taken over"}}},
                               {"key", "edit-mode"}}})},
        {"name", "EDIT_LOCK_TAKEN_OVER"},
        {"sid", alice},
        {"type", "MGR_API_NOTICE"}};
    EXPECT_EQ(events.messages().at(0), expected.dump());

    EXPECT_EQ(call({{"method", "configuration.edit_mode.is_available"}})["data"]["locked_by"],
              "bob");
    // Losing the lock doesn't end the session: alice gets a conflict here, not the 401 of an
    // unknown session.
    EXPECT_EQ(as(alice, "alice", "configuration.set",
                 {{"path", "/system/hostname"}, {"value", "a"}})["error"]["code"],
              mgrsim::kErrConflict);
    EXPECT_EQ(as(alice, "alice", "configuration.edit_mode.leave")["error"]["code"],
              mgrsim::kErrConflict);
    // Logging out gives the lock back.
    ASSERT_TRUE(as(bob, "bob", "session.logout").contains("data"));
    EXPECT_EQ(call({{"method",
                     "configuration.edit_mode.is_available"}})["data"]["is_edit_mode_available"],
              true);
    // Neither alice's refused calls nor bob's logout may add a second notice.
    EXPECT_EQ(events.messages().size(), 1u);
}

// Covers the refused logins first, while no session exists, so that the count of zero afterwards
// shows that none of them left a session behind.
TEST_F(SimTest, LoginChecksThePasswordAndHandsOutFreshSessions) {
    struct refused_case {
        const char* what;
        json args;
        int code;
        const char* text;
    };
    // An unknown user and a wrong password get the same code and text, so the answer doesn't
    // reveal which accounts exist. An empty password is a failed login (401), while a missing or
    // non-string one is a malformed request that names the argument.
    const refused_case cases[] = {
        {"wrong password",
         {{"username", "alice"}, {"password", kBobPassword}},
         401,
         "wrong user name or password"},
        {"unknown user",
         {{"username", "mallory"}, {"password", kAlicePassword}},
         401,
         "wrong user name or password"},
        {"empty password",
         {{"username", "alice"}, {"password", ""}},
         401,
         "wrong user name or password"},
        {"password prefix",
         {{"username", "alice"}, {"password", "correct horse"}},
         401,
         "wrong user name or password"},
        {"no password", {{"username", "alice"}}, mgrsim::kErrBadArgs, "args.password"},
        {"password not a string",
         {{"username", "alice"}, {"password", 1}},
         mgrsim::kErrBadArgs,
         "args.password"},
        {"no user name", {{"password", kAlicePassword}}, mgrsim::kErrBadArgs, "args.username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json a = call({{"method", "session.login"}, {"args", c.args}});
        ASSERT_TRUE(a.contains("error")) << a.dump();
        EXPECT_EQ(a["error"]["code"], c.code);
        EXPECT_NE(a["error"]["message"].get<std::string>().find(c.text), std::string::npos)
            << a.dump();
    }
    EXPECT_EQ(sim_->state().session_count(), 0u);

    const json a = call({{"method", "session.login"},
                         {"args", {{"username", "alice"}, {"password", kAlicePassword}}}});
    ASSERT_TRUE(a.contains("data")) << a.dump();
    const int sid = a["data"]["sid"];
    EXPECT_GT(sid, 0);
    EXPECT_EQ(a["data"]["user"], "alice");
    const int again = login("alice", kAlicePassword);
    EXPECT_GT(again, 0);
    // A second login of the same user opens another session and leaves the first one usable, as
    // the logout of sid below relies on.
    EXPECT_NE(again, sid);

    // A session id must belong to its user, and dies with logout.
    EXPECT_EQ(as(sid, "bob", "configuration.edit_mode.enter")["error"]["code"], 401);
    ASSERT_TRUE(as(sid, "alice", "session.logout").contains("data"));
    EXPECT_EQ(as(sid, "alice", "configuration.edit_mode.enter")["error"]["code"], 401);
}

TEST_F(SimTest, SessionLimitsRefuseLoginsAndSayWhichLimitWasHit) {
    mgrsim::service_limits limits;
    limits.max_sessions = 3;
    limits.max_sessions_per_user = 2;
    restart(limits);
    const int a1 = login("alice", kAlicePassword);
    const int a2 = login("alice", kAlicePassword);
    const json a3 = login_answer("alice", kAlicePassword);
    ASSERT_TRUE(a3.contains("error")) << a3.dump();
    EXPECT_EQ(a3["error"]["code"], mgrsim::kErrConflict);
    EXPECT_NE(a3.dump().find("--max-sessions-per-user"), std::string::npos) << a3.dump();
    EXPECT_NE(a3.dump().find("'alice'"), std::string::npos) << a3.dump();

    // Another user still gets in, up to the total.
    const int b1 = login("bob", kBobPassword);
    EXPECT_GT(b1, 0);
    const json b2 = login_answer("bob", kBobPassword);
    ASSERT_TRUE(b2.contains("error")) << b2.dump();
    EXPECT_NE(b2.dump().find("(--max-sessions)"), std::string::npos) << b2.dump();
    EXPECT_EQ(sim_->state().session_count(), 3u);

    // Logging out frees a place, for the same user and in all.
    ASSERT_TRUE(as(a1, "alice", "session.logout").contains("data"));
    EXPECT_GT(login("alice", kAlicePassword), 0);
    ASSERT_TRUE(as(a2, "alice", "session.logout").contains("data"));
    EXPECT_GT(login("bob", kBobPassword), 0);
}

TEST_F(SimTest, IdleSessionExpiresAndReleasesItsEditLock) {
    mgrsim::service_limits limits;
    limits.session_ttl = std::chrono::seconds(1);
    restart(limits);
    const int alice = login("alice", kAlicePassword);
    const int bob = login("bob", kBobPassword);
    ASSERT_TRUE(as(alice, "alice", "configuration.edit_mode.enter").contains("data"));
    auto available = [] {
        return call({{"method", "configuration.edit_mode.is_available"}})
            .value(json::json_pointer("/data/is_edit_mode_available"), false);
    };
    EXPECT_FALSE(available());
    // Bob keeps his session in use meanwhile; alice does nothing.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            EXPECT_TRUE(as(bob, "bob", "configuration.get").contains("data"));
            return available();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(as(alice, "alice", "configuration.get")["error"]["code"], 401);
    EXPECT_TRUE(as(bob, "bob", "configuration.edit_mode.enter").contains("data"));
    EXPECT_EQ(sim_->state().session_count(), 1u);
}

TEST_F(SimTest, DebugMethodsAreServedOnlyWhenTurnedOn) {
    restart(mgrsim::service_limits{});
    for (const json& request : {json{{"method", "debug.set_delay"}, {"args", {{"ms", 60000}}}},
                                json{{"method", "debug.sleep"}, {"args", {{"ms", 60000}}}},
                                json{{"method", "debug.echo"}, {"args", {{"n", 1}}}}}) {
        SCOPED_TRACE(request.dump());
        const json a = call(request);
        ASSERT_TRUE(a.contains("error")) << a.dump();
        EXPECT_EQ(a["error"]["code"], mgrsim::kErrUnknownMethod);
        EXPECT_NE(a.dump().find("--debug-methods"), std::string::npos) << a.dump();
    }
    // The refused delay did not take: an ordinary call is answered at once
    // (well within the client's default timeout).
    mgrapi2::set_timeout_ms(5000);
    EXPECT_TRUE(call({{"method", "configuration.is_changed"}}).contains("data"));
    mgrapi2::set_timeout_ms(0);
}

TEST_F(SimTest, UsersFileHoldsOnlySaltedHashes) {
    const std::string text = testsupport::read_file(users_);
    EXPECT_EQ(text.find(kAlicePassword), std::string::npos);
    EXPECT_EQ(text.find(kBobPassword), std::string::npos);
    EXPECT_EQ(text.find("correct"), std::string::npos);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> hashes;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_EQ(line.compare(colon + 1, 3, "$6$"), 0) << line;
        hashes.push_back(line.substr(colon + 1));
    }
    ASSERT_EQ(hashes.size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(users_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same password twice gives two different salts.
    const std::string twice = testsupport::root() + "/users-twice";
    ASSERT_TRUE(mgrsim::add_user(twice, "u1", "same password").ok);
    ASSERT_TRUE(mgrsim::add_user(twice, "u2", "same password").ok);
    const std::string t = testsupport::read_file(twice);
    const std::string h1 = t.substr(3, t.find('\n') - 3);
    const std::string h2 = t.substr(t.find('\n') + 4, t.rfind('\n') - t.find('\n') - 4);
    EXPECT_NE(h1, h2);

    // Adding an existing user changes its password in place.
    ASSERT_TRUE(mgrsim::add_user(users_, "alice", "new password 3").ok);
    const std::string replaced = testsupport::read_file(users_);
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), '\n'), 2);
    EXPECT_FALSE(mgrsim::check_password(users_, "alice", kAlicePassword).ok);
    EXPECT_TRUE(mgrsim::check_password(users_, "alice", "new password 3").ok);
    EXPECT_TRUE(mgrsim::check_password(users_, "bob", kBobPassword).ok);
    // A NUL byte: neither the password before it nor one that holds it.
    const std::string with_nul("new password 3\0tail", 19);
    EXPECT_FALSE(mgrsim::check_password(users_, "alice", with_nul).ok);
    const mgrsim::users_result nul_added = mgrsim::add_user(users_, "carol", with_nul);
    EXPECT_FALSE(nul_added.ok);
    EXPECT_NE(nul_added.error.find("NUL"), std::string::npos) << nul_added.error;

    for (const char* bad :
         {"", "a:b", "has space", "x\n", "\xc3\xa9", "0123456789012345678901234567890123"}) {
        SCOPED_TRACE(bad);
        const mgrsim::users_result r = mgrsim::add_user(users_, bad, "pw");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("not valid"), std::string::npos) << r.error;
    }
    EXPECT_FALSE(mgrsim::add_user(users_, "carol", "").ok);
    const mgrsim::users_result missing =
        mgrsim::check_password(testsupport::root() + "/no-such-file", "alice", "x");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.file_error);
}

TEST_F(SimTest, BadRequestsGetAnErrorNamingWhatIsWrong) {
    const int alice = login("alice", kAlicePassword);
    as(alice, "alice", "configuration.edit_mode.enter");
    const json user = {{"sid", alice}, {"name", "alice"}};
    struct bad_case {
        const char* what;
        json request;
        int code;
        const char* text;
    };
    const bad_case cases[] = {
        {"unknown method",
         {{"method", "configuration.explode"}},
         mgrsim::kErrUnknownMethod,
         "configuration.explode"},
        {"method not a string", {{"method", 7}}, mgrsim::kErrInvalidRequest, "\"method\""},
        {"no method", {{"args", json::object()}}, mgrsim::kErrInvalidRequest, "\"method\""},
        {"args not an object",
         {{"method", "debug.echo"}, {"args", 3}},
         mgrsim::kErrBadArgs,
         "\"args\""},
        {"set without path",
         {{"method", "configuration.set"}, {"args", {{"user", user}, {"value", 1}}}},
         mgrsim::kErrBadArgs,
         "args.path"},
        {"set without value",
         {{"method", "configuration.set"}, {"args", {{"user", user}, {"path", "/a"}}}},
         mgrsim::kErrBadArgs,
         "args.value"},
        {"set with a path that is no pointer",
         {{"method", "configuration.set"},
          {"args", {{"user", user}, {"path", "a/b"}, {"value", 1}}}},
         mgrsim::kErrBadArgs,
         "args.path"},
        {"set below a string",
         {{"method", "configuration.set"},
          {"args", {{"user", user}, {"path", "/system/hostname/x"}, {"value", 1}}}},
         mgrsim::kErrBadArgs,
         "cannot be set"},
        {"get of a missing path",
         {{"method", "configuration.get"}, {"args", {{"user", user}, {"path", "/nope"}}}},
         mgrsim::kErrNotFound,
         "/nope"},
        {"commit with a text timeout",
         {{"method", "configuration.commit"}, {"args", {{"user", user}, {"confirm_timeout", "x"}}}},
         mgrsim::kErrBadArgs,
         "args.confirm_timeout"},
        {"reload without delay",
         {{"method", "system.reload"}, {"args", {{"user", user}}}},
         mgrsim::kErrBadArgs,
         "args.delay"},
        {"reload with a negative delay",
         {{"method", "system.reload"}, {"args", {{"user", user}, {"delay", -1}}}},
         mgrsim::kErrBadArgs,
         "args.delay"},
        {"no user", {{"method", "configuration.commit"}}, mgrsim::kErrUnauthorized, "args.user"},
        {"unknown session",
         {{"method", "configuration.commit"},
          {"args", {{"user", {{"sid", alice == 1 ? 2 : 1}, {"name", "alice"}}}}}},
         mgrsim::kErrUnauthorized,
         "args.user.sid"},
        {"session id out of range",
         {{"method", "configuration.commit"}, {"args", {{"user", {{"sid", int64_t{1} << 40}}}}}},
         mgrsim::kErrUnauthorized,
         "args.user.sid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json answer = json::object();
        json request = c.request;
        EXPECT_TRUE(mgrapi2_rpc_query(request, answer)) << "a refusal is an answer";
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.text), std::string::npos)
            << answer.dump();
    }
    // None of them changed anything.
    EXPECT_FALSE(is_changed());
}

// Raw bytes on the service socket: answers in order, errors for garbage,
// and an over-long request closes only its own connection.
TEST_F(SimTest, SurvivesGarbageAndHugeInputs) {
    const std::string path = devpaths::resolve(devpaths::kMgrApiSocket);
    auto connect_raw = [&] {
        std::string error;
        const int fd = cp::connect_unix(path, &error).release();
        EXPECT_GE(fd, 0) << error;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return fd;
    };

    const int fd = connect_raw();
    const std::string garbage = std::string("\xff\xfe{{not json", 12) + '\0' +
                                std::string("\0", 1) + R"({"method":"debug.echo","args":{"n":1}})" +
                                '\0';
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    std::string text;
    ASSERT_TRUE(testsupport::recv_until_nul(fd, text));
    EXPECT_EQ(json::parse(text)["error"]["code"], mgrsim::kErrParse);
    ASSERT_TRUE(testsupport::recv_until_nul(fd, text));
    EXPECT_EQ(json::parse(text)["error"]["code"], mgrsim::kErrParse);
    ASSERT_TRUE(testsupport::recv_until_nul(fd, text));
    EXPECT_EQ(json::parse(text), json::parse(R"({"data":{"n":1}})"));

    // More than the request limit without a NUL: an error answer, then EOF.
    const std::string chunk(1 << 20, 'a');
    for (size_t sent = 0; sent <= mgrsim::kMaxRequestBytes; sent += chunk.size())
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    ASSERT_TRUE(testsupport::recv_until_nul(fd, text));
    EXPECT_NE(text.find("exceeds"), std::string::npos) << text;
    // The service closes with the rest of the oversized request unread in
    // its socket; the kernel reports such a close to the client as a reset
    // (ECONNRESET) instead of an orderly end, unless the client's own send
    // happened to take the error first. Either way the connection is over,
    // and the answer before it was delivered whole.
    char c;
    errno = 0;
    const ssize_t end = ::recv(fd, &c, 1, 0);
    EXPECT_TRUE(end == 0 || (end < 0 && errno == ECONNRESET))
        << "recv gave " << end << ": " << std::strerror(errno);
    ::close(fd);

    // The service goes on serving.
    EXPECT_EQ(call({{"method", "debug.echo"}, {"args", {{"n", 2}}}}),
              json::parse(R"({"data":{"n":2}})"));
}

TEST_F(SimTest, AnswerDelaySlowsEveryAnswer) {
    sim_->state().set_answer_delay(std::chrono::milliseconds(600));
    // The client gives up after 150 ms, well before the delayed answer at 600 ms, so the query
    // fails and the answer object stays untouched.
    mgrapi2::set_timeout_ms(150);
    json request = {{"method", "configuration.is_changed"}};
    json answer = json::object();
    EXPECT_FALSE(mgrapi2_rpc_query(request, answer));
    EXPECT_EQ(answer, json::object());
    // The timeout belongs to the library and not to the fixture, so it has to be put back here or
    // it would carry over into later tests.
    mgrapi2::set_timeout_ms(0);
    sim_->state().set_answer_delay(std::chrono::milliseconds(0));
    EXPECT_TRUE(mgrapi2_rpc_query(request, answer));

    // The same from outside, as a hand-started simulator would be slowed.
    EXPECT_TRUE(call({{"method", "debug.set_delay"}, {"args", {{"ms", 0}}}}).contains("data"));
}

TEST_F(SimTest, StaleSocketFileIsReplacedAndALiveServiceIsNotStolen) {
    const std::string path = devpaths::resolve(devpaths::kMgrApiSocket);
    // A second simulator on the same socket refuses to start while the first serves.
    mgrsim::simulator::options o;
    o.users_file = users_;
    o.use_bus = false;
    mgrsim::simulator second(o);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("already listening"), std::string::npos) << error;

    // Leave a stale file behind (a bound socket nobody listens on), then start.
    sim_.reset();
    ASSERT_TRUE(testsupport::leave_stale_unix_socket(path, &error)) << error;
    mgrsim::simulator third(o);
    ASSERT_TRUE(third.start(&error)) << error;
    EXPECT_TRUE(call({{"method", "configuration.is_changed"}}).contains("data"));
}

}  // namespace
