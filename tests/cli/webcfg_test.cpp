// webcfg against a running device (simulator, webconfigd, plug-in), run
// with pipes, a password file or a terminal as users run it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "client.h"
#include "fake_daemon.h"
#include "publish_client.h"
#include "shared_device.h"
#include "socket_read.h"

namespace {

using e2e::g_device;
using e2e::json;
using e2e::kAlice;
using e2e::kBob;
using namespace std::chrono_literals;

struct result {
    int status = -1;
    std::string out, err;
    std::vector<json> replies() const {  // stdout, one JSON text a line
        std::vector<json> r;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            r.push_back(json::parse(line, nullptr, false));
        return r;
    }
};

// In a child: becomes webcfg with `args` and the extra environment `env`
// ("NAME=value"); WEBCFG_PASSWORD is unset unless given.
[[noreturn]] void exec_webcfg(const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
    unsetenv("WEBCFG_PASSWORD");
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(WEBCFG_BIN)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(WEBCFG_BIN, argv.data());
    _exit(127);
}

// Runs webcfg with `args`, `input` on its standard input and the extra
// environment `env` ("NAME=value"); WEBCFG_PASSWORD is unset unless given.
result webcfg(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        exec_webcfg(args, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + 20s;
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < end) {
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    r.status = testsupport::wait_exit(pid, 5s);
    return r;
}

std::string password_env(const e2e::user& u) {
    return "WEBCFG_PASSWORD=" + u.password;
}

// The state that tells whether a session holds the edit lock.
json lock_state() {
    const auto r = webcfg({"--user", kBob.name, "call", "configuration.edit_mode.is_available"}, "",
                          {password_env(kBob)});
    const auto replies = r.replies();
    return replies.empty() ? json() : replies.back()["data"];
}

// webcfg on a terminal: the child's standard input, output and error are a
// pseudo-terminal that the test types into and reads from.
class terminal_run {
  public:
    explicit terminal_run(const std::vector<std::string>& args) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            exec_webcfg(args, {});
        }
    }
    ~terminal_run() {
        if (pid_ > 0) testsupport::wait_exit(pid_, 5s);
        if (master_ >= 0) close(master_);
    }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // Reads until `text` has been seen (true) or 10 s passed.
    bool expect(const std::string& text) {
        const auto seen = [&](const std::string& got) {
            return (seen_ + got).find(text, from_) != std::string::npos;
        };
        seen_ += testsupport::read_until(master_, seen, 10s);
        const size_t at = seen_.find(text, from_);
        if (at == std::string::npos) return false;
        from_ = at + text.size();
        return true;
    }
    int wait() {
        const int rc = testsupport::wait_exit(pid_, 10s);
        pid_ = -1;
        return rc;
    }
    const std::string& seen() const { return seen_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
    size_t from_ = 0;
};

TEST(Webcfg, EditSetsCommitsAndLeavesEditModeInOneRun) {
    const auto r = webcfg({"--user", kAlice.name, "edit", "set", "/system/hostname", "\"gw-1\"",
                           "set", "/system/contact", "\"ops\"", "--commit"},
                          "", {password_env(kAlice)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.out;  // enter, set, set, commit, leave
    EXPECT_EQ(replies[3]["data"]["committed"], true);
    const auto got = webcfg({"--user", kAlice.name, "get", "/system/hostname", "--running"}, "",
                            {password_env(kAlice)});
    EXPECT_EQ(got.out, "\"gw-1\"\n") << got.err;
    EXPECT_EQ(lock_state()["is_edit_mode_available"], true);
}

TEST(Webcfg, FailedEditStepLeavesEditModeAndCommitsNothing) {
    const auto r = webcfg({"--user", kAlice.name, "edit", "set", "/system/hostname", "\"gw-2\"",
                           "set", "/system/hostname/deeper", "1", "--commit"},
                          "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("set /system/hostname/deeper failed"), std::string::npos) << r.err;
    const auto got = webcfg({"--user", kAlice.name, "get", "/system/hostname", "--running"}, "",
                            {password_env(kAlice)});
    EXPECT_NE(got.out, "\"gw-2\"\n");
    EXPECT_EQ(lock_state()["is_edit_mode_available"], true);
}

TEST(Webcfg, CallRunsRequestsInOrderInOneSessionAndStopsAtAnError) {
    // Edit mode entered by one request holds for the next: one session.
    auto r = webcfg({"--user", kAlice.name, "call", "configuration.edit_mode.enter", "call",
                     "configuration.set", R"({"path":"/system/timezone","value":"CET"})", "call",
                     "no.such.method", "call", "configuration.commit"},
                    "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 3u) << r.out;  // the commit after the error did not run
    EXPECT_EQ(replies[1]["data"]["value"], "CET");
    EXPECT_TRUE(replies[2].contains("error"));
    // The session ended with the run: its lock went with it.
    EXPECT_EQ(lock_state()["is_edit_mode_available"], true);

    r = webcfg({"--user", kAlice.name, "call", "--keep-going", "no.such.method", "call",
                "configuration.is_changed"},
               "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    replies = r.replies();
    ASSERT_EQ(replies.size(), 2u) << r.out;
    EXPECT_EQ(replies[1]["data"]["is_changed"], true);  // CET is in the candidate only
}

TEST(Webcfg, CallReadsOneRequestPerLineFromStandardInput) {
    const std::string lines =
        "# a comment, then a blank line\n\n"
        "configuration.edit_mode.enter\n"
        "configuration.set {\"path\": \"/system/timezone\", \"value\": \"UTC\"}\n"
        "{\"method\":\"configuration.get\",\"args\":{\"path\":\"/system/timezone\"}}\n"
        "configuration.edit_mode.leave\n";
    auto r = webcfg({"--user", kAlice.name, "call"}, lines, {password_env(kAlice)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto replies = r.replies();
    ASSERT_EQ(replies.size(), 4u) << r.out;
    EXPECT_EQ(replies[2]["data"]["value"], "UTC");

    r = webcfg({"--user", kAlice.name, "call"}, "configuration.is_changed\nconfiguration.set [1]\n",
               {password_env(kAlice)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("line 2: ARGS must be a JSON object"), std::string::npos) << r.err;
}

// A publisher floods texts of a reply's shape while `call` runs requests on
// a subscribed connection: each reply is told by its request id, so every
// one printed is the daemon's own, without the id.
TEST(Webcfg, RepliesAreToldByTheirIdNeverByTheirShape) {
    std::atomic<bool> stop{false};
    std::atomic<long> forged{0};
    // A reply's shape, and the shape of webconfigd's answer to a request it
    // could not read (which carries no id): neither answers these requests.
    std::thread flood([&] {
        while (!stop.load()) {
            forged += publish::publish_alarm(R"({"data":{"forged":true}})").ok;
            forged += publish::publish_alarm(
                          R"({"error":{"code":1,"message":"request is not JSON: forged"}})")
                          .ok;
        }
    });
    std::string lines = "{\"method\":\"subscribe\",\"sub_id\":1}\n";
    for (int i = 0; i < 40; ++i) lines += "configuration.is_changed\n";
    const auto r = webcfg({"--user", kAlice.name, "call"}, lines, {password_env(kAlice)});
    stop = true;
    flood.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto replies = r.replies();
    ASSERT_EQ(replies.size(), 41u) << r.out;
    for (size_t i = 1; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(replies[i].contains("/data/is_changed"_json_pointer)) << replies[i].dump();
        EXPECT_FALSE(replies[i].contains("id")) << "the id is taken off";
    }
    EXPECT_GT(forged.load(), 0);
}

TEST(Webcfg, PasswordComesFromFileOrEnvironmentAndNeverFromAPipe) {
    const std::string file = testsupport::root() + "/alice.pw";
    std::ofstream(file) << kAlice.password << "\n";
    const std::string empty = testsupport::root() + "/empty.pw";
    std::ofstream(empty) << "\n";
    const std::string blank = testsupport::root() + "/blank.pw";
    std::ofstream(blank) << " \t\n";
    struct row {
        const char* what;
        std::vector<std::string> extra_args;
        std::vector<std::string> env;
        std::string input;
        int status;
        const char* err;
    } rows[] = {
        {"file", {"--password-file", file}, {}, "", 0, ""},
        {"environment", {}, {password_env(kAlice)}, "", 0, ""},
        {"file before environment",
         {"--password-file", file},
         {"WEBCFG_PASSWORD=wrong"},
         "",
         0,
         ""},
        {"a pipe is no password", {}, {}, kAlice.password + "\n", 2, "no password given"},
        {"missing file", {"--password-file", file + ".none"}, {}, "", 2, "cannot read"},
        // An empty file is no password: never a login with "".
        {"empty file",
         {"--password-file", empty},
         {password_env(kAlice)},
         "",
         2,
         "holds no password: its first line is empty"},
        {"blank file", {"--password-file", blank}, {}, "", 2, "white space only"},
        {"wrong password", {}, {"WEBCFG_PASSWORD=wrong"}, "", 1, "hint: check the user name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"--user", kAlice.name};
        args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
        args.insert(args.end(), {"call", "configuration.is_changed"});
        const auto r = webcfg(args, row.input, row.env);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_EQ(r.replies().size(), row.status == 0 ? 1u : 0u) << r.out;
    }
}

TEST(Webcfg, HintsSayWhatTheUserCanDo) {
    auto r = webcfg({"call", "configuration.is_changed"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("use --user NAME"), std::string::npos) << r.err;

    // Another client holds the edit lock on its own connection.
    auto holder = std::make_unique<e2e::socket_client>(g_device->socket());
    ASSERT_TRUE(holder->login(kBob).contains("data"));
    ASSERT_TRUE(holder->call({{"method", "configuration.edit_mode.enter"}}).contains("data"));
    r = webcfg({"--user", kAlice.name, "edit", "set", "/system/contact", "\"x\""}, "",
               {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked by user 'bob'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--take-over"), std::string::npos) << r.err;
    r = webcfg({"--user", kAlice.name, "edit", "--take-over", "set", "/system/contact", "\"x\""},
               "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("commit them with --commit"), std::string::npos) << r.err;
    holder.reset();

    r = webcfg({"--user", kAlice.name, "call", "configuration.set",
                R"({"path":"/system/contact","value":"y"})"},
               "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("edit set PATH VALUE --commit"), std::string::npos) << r.err;
}

TEST(Webcfg, UsageErrorsExitTwoBeforeConnecting) {
    struct row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"call", "m", "[1]"}, "ARGS must be a JSON object"},
        {{"call", "m", "call"}, "request after 'call' is missing"},
        {{"edit", "set", "/a"}, "expected set PATH VALUE"},
        {{"--user", "a", "edit", "set", "/a", "gw-1"}, "VALUE must be JSON"},
        {{"edit", "set", "/a", "1"}, "use --user NAME"},
        {{"edit", "--confirm-timeout", "5", "set", "/a", "1"}, "goes with --commit"},
        {{"subscribe"}, "use --user NAME"},
        {{"--timeout", "0", "call", "m"}, "--timeout"},
        {{"frobnicate"}, "unknown command"},
        {{"--socket", "gateway:7000", "call", "m"}, "IPv4 HOST or localhost"},
        {{"--socket", "127.0.0.1:http", "call", "m"}, "expected a socket PATH, or HOST:PORT"},
        {{"--user", "a", "subscribe", "--count", "0"}, "--count must be"},
        {{"--user", "a", "subscribe", "--wait", "x"}, "--wait"},
        {{"alarms", "A*", "B*"}, "expected [PATTERN]"},
    };
    for (const auto& row : rows) {
        const auto r = webcfg(row.args);
        EXPECT_EQ(r.status, 2) << row.args.back();
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    // The alarm names the CODE|NAME words take, and the refusal points there.
    const auto alarms = webcfg({"alarms", "ALARM_WLC_AP_*"});
    EXPECT_EQ(alarms.status, 0);
    EXPECT_NE(alarms.out.find(" ALARM_WLC_AP_DOWN\n"), std::string::npos) << alarms.out;
    EXPECT_EQ(alarms.out.find("ALARM_ENVMON"), std::string::npos) << alarms.out;
    const auto unknown = webcfg({"bus", "alarm", "ALARM_NO_SUCH"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("'webcfg alarms' lists"), std::string::npos) << unknown.err;
    const auto v = webcfg({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("webcfg ", 0), 0u) << v.out;
}

// Every command that needs a session says so in the same way without
// --user: exit 2, the hint to use it; none of them prints a reply.
TEST(Webcfg, ForgottenUserIsABadCommandLineForEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"call", "configuration.is_changed"},
        {"call", "configuration.edit_mode.enter", "call", "configuration.is_changed"},
        {"send", R"({"method":"configuration.get","args":{"path":"/system"}})"},
        {"get", "/system/hostname"},
        {"edit", "set", "/system/contact", "\"x\""},
        {"subscribe"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
        const auto r = webcfg(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("use --user NAME"), std::string::npos) << r.err;
    }
    // Piped, the first refused line stops the run like any other error.
    const auto r = webcfg({"call"}, "configuration.is_changed\nconfiguration.get {}\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not run: line 2"), std::string::npos) << r.err;
}

TEST(Webcfg, PipedCallNamesTheLinesItDidNotRun) {
    const std::string lines =
        "configuration.is_changed\n"
        "no.such.method\n"
        "# a comment is no request\n"
        "configuration.is_changed\n"
        "\n"
        "configuration.edit_mode.is_available\n";
    auto r = webcfg({"--user", kAlice.name, "call"}, lines, {password_env(kAlice)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.replies().size(), 2u) << r.out;
    EXPECT_NE(r.err.find("stopped at line 2; not run: lines 4, 6 (--keep-going"), std::string::npos)
        << r.err;
    // A line that is no request stops the run too, and says the same.
    r = webcfg({"--user", kAlice.name, "call"}, "configuration.set [1]\nconfiguration.is_changed\n",
               {password_env(kAlice)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("stopped at line 1; not run: line 2 "), std::string::npos) << r.err;
    // Nothing left: nothing to name.
    r = webcfg({"--user", kAlice.name, "call"}, "no.such.method\n", {password_env(kAlice)});
    EXPECT_EQ(r.err.find("not run"), std::string::npos) << r.err;
}

// A request nested deeper than webconfigd reads is refused before it is
// written out again (which, a few hundred thousand levels deep, overflowed
// webcfg's stack); given as a text to send, it goes as it is and gets
// webconfigd's refusal.
TEST(Webcfg, DeeplyNestedRequestsAreRefusedNotACrash) {
    const std::string deep =
        "{\"a\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    auto r = webcfg({"--user", kAlice.name, "call"},
                    "configuration.get " + deep + "\n" + deep + "\n", {password_env(kAlice)});
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("line 1: nested deeper than 64 levels"), std::string::npos)
        << r.err.substr(0, 300);
    const std::string deep_send = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    r = webcfg({"--user", kAlice.name, "send", deep_send}, "", {password_env(kAlice)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("nested deeper than 64 levels"), std::string::npos) << r.out;
}

// A writer that goes on (tail -f) keeps its end of the pipe open: webcfg
// stopped at an error names what came and ends, rather than wait for the
// end of input that may never come.
TEST(Webcfg, PipedCallThatStoppedEndsThoughTheWriterGoesOn) {
    const std::string err_file = testsupport::root() + "/call-open-pipe.err";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err, 2);
        exec_webcfg({"--user", kAlice.name, "call"}, {password_env(kAlice)});
    }
    close(in[0]);
    const std::string lines = "no.such.method\nconfiguration.is_changed\n";
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const int status = testsupport::wait_exit(pid, 10s);
    close(in[1]);
    EXPECT_EQ(status, 1);
    const std::string err = testsupport::read_file(err_file);
    EXPECT_NE(err.find("stopped at line 1; not run: "), std::string::npos) << err;
    // Lines that came with the first one may be named; the rest is in any case.
    EXPECT_TRUE(err.find("the rest of standard input") != std::string::npos ||
                err.find("line 2, and what followed") != std::string::npos)
        << err;
}

// The likely cause in the message: the device root not set in a new
// terminal, --socket at the console's HTTP port (localhost is taken as an
// address).
TEST(Webcfg, ConnectionErrorsNameTheLikelyCause) {
    auto r = webcfg({"--user", kAlice.name, "call", "configuration.is_changed"}, "",
                    {password_env(kAlice), "CONFIG_PLUGIN_ROOT="});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("CONFIG_PLUGIN_ROOT is not set"), std::string::npos) << r.err;
    r = webcfg({"publish", "alarm", "{}"}, "", {"CONFIG_PLUGIN_ROOT="});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("CONFIG_PLUGIN_ROOT is not set"), std::string::npos) << r.err;
    // With the root set, the message does not mention it.
    r = webcfg({"--socket", testsupport::root() + "/none.sock", "call", "m"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.find("CONFIG_PLUGIN_ROOT"), std::string::npos) << r.err;

    const std::string http = "localhost:" + std::to_string(g_device->http_port());
    r = webcfg({"--socket", http, "--user", kAlice.name, "call", "configuration.is_changed"}, "",
               {password_env(kAlice)});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("is this its HTTP port?"), std::string::npos) << r.err;
}

// A peer that sends a text without end: webcfg gives up at the limit of
// one text, names it, and exits as for a broken connection.
TEST(Webcfg, ATextWithoutEndFromThePeerIsABrokenConnection) {
    fakedaemon::fake_daemon daemon("webcfg-endless", fakedaemon::fake_daemon::endless_text);
    ASSERT_TRUE(daemon.listening());
    const auto r = webcfg({"--socket", daemon.path(), "send", "{}"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("longer than " + std::to_string(webcfg::kMaxText) + " bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// Runs `webcfg --user alice subscribe ARGS` while `publish` is called every
// 100 ms (until the subscriber ends).
result subscribe_while(const std::vector<std::string>& args, const std::function<void()>& publish) {
    std::vector<std::string> all = {"--user", kAlice.name, "subscribe"};
    all.insert(all.end(), args.begin(), args.end());
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done.load()) {
            if (publish) publish();
            std::this_thread::sleep_for(100ms);
        }
    });
    auto r = webcfg(all, "", {password_env(kAlice)});
    done.store(true);
    publisher.join();
    return r;
}

std::vector<std::string> types_of(const result& r) {
    std::vector<std::string> types;
    for (const auto& e : r.replies())
        types.push_back(e.is_object() && e.contains("type") ? e["type"].dump() : "?");
    return types;
}

TEST(Webcfg, SubscribeShowsWhatWasAskedForAndEnds) {
    const auto commit = [] { e2e::bus_try_send(4852); };
    // The change poller answers every 2 s; in 3 s none of it is printed.
    auto r = subscribe_while({"--wait", "3"}, nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("poll results hidden (--polls shows them)"), std::string::npos) << r.err;
    // ... and with --polls they are.
    r = subscribe_while({"--polls", "--count", "2", "--wait", "15"}, nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& type : types_of(r)) EXPECT_NE(type.find("ALARM_WEB_IS_"), std::string::npos);

    struct row {
        std::vector<std::string> args;
        std::vector<std::string> types;  // of every line printed
    } rows[] = {
        {{"--count", "2"}, {"4852", "4852"}},
        {{"--type", "4852", "--count", "1"}, {"4852"}},
        {{"--name", "CFGMGR_*", "--count", "1"}, {"4852"}},
        {{"--type", "ALARM_WEB_IS_EDIT*,7", "--polls", "--count", "1"},
         {"\"ALARM_WEB_IS_EDIT_MODE_AVAILABLE\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[1]);
        r = subscribe_while(row.args, commit);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(types_of(r), row.types) << r.out;
    }
    // A filter nothing matches: --wait ends it, short of --count.
    r = subscribe_while({"--name", "NO_SUCH_*", "--count", "1", "--wait", "2"}, commit);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("0 of 1 events in 2 s"), std::string::npos) << r.err;
}

TEST(Webcfg, SubscribePrintsEventsUntilASignalAndExitsZero) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("WEBCFG_PASSWORD", kAlice.password.c_str(), 1);
        execl(WEBCFG_BIN, WEBCFG_BIN, "--user", kAlice.name.c_str(), "subscribe",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Events reach it: a commit by another session is published.
    std::string seen;
    const bool got = testsupport::wait_until(
        [&] {
            e2e::bus_try_send(4852);  // the configuration manager: applied
            pollfd p{out[0], POLLIN, 0};
            char buf[4096];
            while (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<size_t>(n));
            }
            return seen.find("CFGMGR_CONFIG_APPLIED") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(got) << seen;
    kill(pid, SIGTERM);
    EXPECT_EQ(testsupport::wait_exit(pid, 10s), 0);
    close(out[0]);
}

// An event any publisher may write, with what a terminal would act on: an
// escape sequence, a carriage return, a C1 control (CSI) and DEL. (No
// 0x05 or 0x07: the plug-in drops texts that hold those.)
const std::string kControlEvent =
    "{\"info\":[],\"name\":\"\x1b[2J\rowned\xc2\x9b"
    "31m\x7f\",\"type\":7}";

TEST(Webcfg, EventsGoToAPipeByteForByteAndToATerminalEscaped) {
    const auto publish = [] { publish::publish_alarm(kControlEvent); };
    const auto piped = subscribe_while({"--count", "1", "--wait", "15"}, publish);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, kControlEvent + "\n");

    const std::string pw = testsupport::root() + "/alice-terminal.pw";
    std::ofstream(pw) << kAlice.password << "\n";
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done.load()) {
            publish();
            std::this_thread::sleep_for(100ms);
        }
    });
    terminal_run t({"--user", kAlice.name, "--password-file", pw, "subscribe", "--count", "1",
                    "--wait", "15"});
    const bool seen =
        t.expect("{\"info\":[],\"name\":\"\\x1b[2J\\x0downed\\u009b31m\\x7f\",\"type\":7}\r\n");
    done.store(true);
    publisher.join();
    EXPECT_TRUE(seen) << t.seen();
    EXPECT_EQ(t.seen().find('\x1b'), std::string::npos) << t.seen();
    EXPECT_EQ(t.seen().find("\xc2\x9b"), std::string::npos) << t.seen();
    EXPECT_EQ(t.wait(), 0) << t.seen();
}

// Replies and error texts come from the peer too: on a terminal they are
// escaped in the same way.
TEST(Webcfg, RepliesOnATerminalAreEscapedAndOnAPipeLeftAsTheyCame) {
    const std::string reply =
        "{\"error\":{\"code\":1,\"message\":\"request is not JSON: \xc2\x9b"
        "2J\x7f\"}}";
    fakedaemon::fake_daemon daemon("webcfg-reply", fakedaemon::fake_daemon::answer_once(reply));
    ASSERT_TRUE(daemon.listening());
    const auto piped = webcfg({"--socket", daemon.path(), "send", "not json"});
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_EQ(piped.out, reply + "\n");

    terminal_run t({"--socket", daemon.path(), "send", "not json"});
    EXPECT_TRUE(t.expect("request is not JSON: \\u009b2J\\x7f\"}}\r\n")) << t.seen();
    EXPECT_EQ(t.wait(), 1) << t.seen();
    EXPECT_EQ(t.seen().find("\xc2\x9b"), std::string::npos) << t.seen();
}

TEST(Webcfg, TerminalPromptHidesThePasswordAndKeepsHistory) {
    terminal_run t({"--user", kAlice.name, "call"});
    ASSERT_TRUE(t.expect("Password for alice: "));
    t.type(kAlice.password + "\r");
    ASSERT_TRUE(t.expect("alice@webcfg> ")) << t.seen();
    EXPECT_EQ(t.seen().find(kAlice.password), std::string::npos) << "the password was echoed";
    t.type("configuration.edit_mode.enter\r");
    ASSERT_TRUE(t.expect("{\"data\":{\"locked_by\":\"alice\"}}")) << t.seen();
    // Up recalls the last line; edited to ".leave" it runs in the same session.
    t.type("\x1b[A\x7f\x7f\x7f\x7f\x7fleave\r");
    ASSERT_TRUE(t.expect("{\"data\":{}}")) << t.seen();
    t.type("no.such {\r");
    ASSERT_TRUE(t.expect("ARGS must be a JSON object")) << t.seen();
    // 'help' lists the methods; each is one the management service serves.
    t.type("help\r");
    ASSERT_TRUE(t.expect("system.reload")) << t.seen();
    std::vector<std::string> methods;
    for (size_t at = 0; (at = t.seen().find("  configuration.", at)) != std::string::npos;) {
        at += 2;
        methods.push_back(t.seen().substr(at, t.seen().find_first_of(" \r\n", at) - at));
    }
    methods.push_back("system.reload");
    EXPECT_GE(methods.size(), 11u) << t.seen();
    for (const auto& m : methods) {
        SCOPED_TRACE(m);
        const auto r = webcfg({"--user", kBob.name, "call", m, "{}"}, "", {password_env(kBob)});
        EXPECT_EQ(r.out.find("unknown method"), std::string::npos) << r.out;
        EXPECT_FALSE(r.replies().empty()) << r.err;
    }
    t.type("\x04");  // Ctrl-D ends the session
    EXPECT_EQ(t.wait(), 0) << t.seen();
}

TEST(Webcfg, UserAddTakesThePasswordLikeLogin) {
    const std::string users = testsupport::root() + "/users-cli";
    auto r = webcfg({"user", "add", "carol", "--file", users}, "carol-pw\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no password given"), std::string::npos) << r.err;
    // Shorter than 8 characters (code points, not bytes) is refused.
    for (const char* pw : {"seven77", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}) {
        r = webcfg({"user", "add", "carol", "--file", users}, "",
                   {std::string("WEBCFG_PASSWORD=") + pw});
        EXPECT_EQ(r.status, 2) << pw;
        EXPECT_NE(r.err.find("shorter than 8 characters"), std::string::npos) << r.err;
    }
    r = webcfg({"user", "add", "carol", "--file", users}, "", {"WEBCFG_PASSWORD=carol-pw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(mgrsim::check_password(users, "carol", "carol-pw").ok);

    terminal_run t({"user", "add", "dave", "--file", users});
    ASSERT_TRUE(t.expect("New password for dave: "));
    t.type("one\r");
    ASSERT_TRUE(t.expect("Again: "));
    t.type("two\r");
    EXPECT_TRUE(t.expect("the two passwords differ")) << t.seen();
    EXPECT_EQ(t.wait(), 2);
    EXPECT_FALSE(mgrsim::check_password(users, "dave", "one").ok);
}

}  // namespace
