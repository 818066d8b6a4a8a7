// Loading, start-up errors and shutdown of the daemon.
#include "daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "hv/hlog.h"
#include "process.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The socket path comes from `name` alone, so two daemons given the same name compete for one
// socket. HTTP is off, which leaves that socket as the one endpoint these in-process daemons are
// asked to open.
webconfigd::daemon_options base_options(const std::string& plugin, const std::string& name) {
    webconfigd::daemon_options o;
    o.plugin = plugin;
    o.socket = testsupport::root() + "/var/sockets/" + name + ".sock";
    o.http = false;
    o.log_level = LOG_LEVEL_SILENT;
    return o;
}

// Runs webconfigd with `args`; returns its pid.
pid_t spawn(const std::vector<std::string>& args) {
    return testsupport::spawn(WEBCONFIGD_BIN, args);
}

using testsupport::wait_exit;

TEST(DaemonStart, BadPluginsAreClearErrors) {
    struct cas {
        const char* name;
        std::string plugin;
        const char* message;
    };
    const cas cases[] = {
        {"missing file", testsupport::root() + "/nope.so", "cannot load plug-in"},
        {"not a library", "/etc/hostname", "cannot load plug-in"},
        {"no load", TEST_PLUGIN_NO_LOAD, "has no 'load' entry point"},
        {"load returns null", TEST_PLUGIN_NULL_LOAD, "returned no instance"},
    };
    // Each bad plug-in is tried twice: in-process, where the error text can be read, and through
    // the executable, where the exit status is what counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        webconfigd::daemon d(base_options(c.plugin, "bad"));
        std::string error;
        EXPECT_FALSE(d.start(error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.plugin), std::string::npos) << "names the path: " << error;
        // The executable exits 1.
        const pid_t pid =
            spawn({"--plugin", c.plugin, "--http", "none", "--socket",
                   testsupport::root() + "/var/sockets/bad-bin.sock", "--log-level", "silent"});
        EXPECT_EQ(wait_exit(pid, 10s), 1);
    }
}

TEST(DaemonStart, CallsTheEntryPointsInOrderAndUnloadsOnStop) {
    const std::string trace = testsupport::root() + "/trace-inproc";
    setenv("HOST_TEST_PLUGIN_TRACE", trace.c_str(), 1);
    // A slow start callback: start() (and so the ready file) must wait for
    // it, and a stop right after start() must not drop it.
    setenv("HOST_TEST_PLUGIN_START_DELAY_MS", "200", 1);
    {
        webconfigd::daemon d(base_options(TEST_PLUGIN_GOOD, "good"));
        std::string error;
        ASSERT_TRUE(d.start(error)) << error;
        EXPECT_EQ(testsupport::read_file(trace), "load\ninit\nafter_loop_start\n");
        d.stop();
    }
    EXPECT_EQ(testsupport::read_file(trace), "load\ninit\nafter_loop_start\nunload\ndestroyed\n");
    unsetenv("HOST_TEST_PLUGIN_START_DELAY_MS");
    unsetenv("HOST_TEST_PLUGIN_TRACE");
}

TEST(DaemonStart, ASocketInUseIsRefusedAndThePluginUnloaded) {
    webconfigd::daemon first(base_options(TEST_PLUGIN_GOOD, "busy"));
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    const std::string trace = testsupport::root() + "/trace-busy";
    setenv("HOST_TEST_PLUGIN_TRACE", trace.c_str(), 1);
    {
        webconfigd::daemon second(base_options(TEST_PLUGIN_GOOD, "busy"));
        EXPECT_FALSE(second.start(error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    EXPECT_EQ(testsupport::read_file(trace), "load\nunload\ndestroyed\n");
    unsetenv("HOST_TEST_PLUGIN_TRACE");
}

TEST(DaemonSignals, SigtermAndSigintStopCleanlyWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string trace = testsupport::root() + "/trace-sig" + std::to_string(sig);
        const std::string ready = testsupport::root() + "/ready-sig";
        setenv("HOST_TEST_PLUGIN_TRACE", trace.c_str(), 1);
        const pid_t pid = spawn({"--plugin", TEST_PLUGIN_GOOD, "--http", "127.0.0.1:0", "--socket",
                                 testsupport::root() + "/var/sockets/sig.sock", "--ready-file",
                                 ready, "--log-level", "silent"});
        unsetenv("HOST_TEST_PLUGIN_TRACE");
        ASSERT_TRUE(testsupport::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        kill(pid, sig);
        EXPECT_EQ(wait_exit(pid, 10s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(testsupport::read_file(trace),
                  "load\ninit\nafter_loop_start\nunload\ndestroyed\n");
        EXPECT_NE(access(ready.c_str(), F_OK), 0) << "the ready file is removed";
    }
}

}  // namespace
