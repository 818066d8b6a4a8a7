// A publisher server whose process has no descriptor left for the
// connections waiting on its socket (intake_starved_server, a process of
// its own). Accepting pauses between tries, on the project's layer by
// itself and on upstream libhv through the plug-in (accept-pause.h; libhv
// alone retries at once, see docs/libhv-build.md): the failed accepts, each
// a wakeup of the server's loop, stay within one per retry period however
// long the starvation lasts, one line tells what happened and what to do,
// one that accepting works again, and the waiting clients are served once
// descriptors are free.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace {

struct starved_run {
    unsigned long long failures = 0;
    int lines = 0, advice = 0, greeted = 0, starved = 0;
    long long elapsed_ms = 0;
};

bool parse(const std::string& log, starved_run& r) {
    const auto at = log.find("failures=");
    if (at == std::string::npos) return false;
    return std::sscanf(log.c_str() + at,
                       "failures=%llu lines=%d advice=%d greeted=%d elapsed_ms=%lld starved=%d",
                       &r.failures, &r.lines, &r.advice, &r.greeted, &r.elapsed_ms,
                       &r.starved) == 6;
}

TEST(AcceptStarved, WakeupsStayBoundedAndClientsAreServedOnceDescriptorsAreFree) {
    constexpr int kClients = 4;
    constexpr int kHoldMs = 400;
    // The pause after a failed accept: the project's layer's, and the
    // plug-in's own on libhv (accept-pause.h).
    constexpr long long kRetryMs = 100;
    const std::string log = testsupport::root() + "/starved.log";
    const std::string socket = testsupport::root() + "/var/sockets/starved.sock";
    const pid_t pid = cp::spawn(STARVED_SERVER_BIN,
                                {socket, std::to_string(kClients), std::to_string(kHoldMs)}, log);
    ASSERT_GT(pid, 0);
    const int rc = cp::wait_process(pid, std::chrono::seconds(60));
    if (rc < 0) cp::kill_process(pid);
    const std::string out = testsupport::read_file(log);
    ASSERT_EQ(rc, 0) << out;
    starved_run r;
    ASSERT_TRUE(parse(out, r)) << out;
    std::printf("[ figures  ] %llu failed accepts in %lld ms of starvation\n", r.failures,
                r.elapsed_ms);
    ASSERT_EQ(r.starved, 1) << "no accept failed: the descriptors did not run out";
    EXPECT_EQ(r.greeted, kClients)
        << "not every waiting client was served once descriptors were free";
    // One try when the socket becomes readable, then one per retry period.
    EXPECT_LE(r.failures, static_cast<unsigned long long>(r.elapsed_ms / kRetryMs + 2));
    // The line that says it failed and the one that says it works again.
#ifdef CP_UNDER_EMULATOR
    // Under qemu-user the emulator's own descriptors share the table and come
    // and go at moments of its choosing, which can add lines about a run of
    // failures (seen once, in a loaded run: 3 lines).
    EXPECT_GE(r.lines, 2);
#else
    EXPECT_EQ(r.lines, 2);
#endif
    EXPECT_EQ(r.advice, 1) << "the line does not say to raise the descriptor limit";
}

}  // namespace
