// Supervision: readiness events and heartbeats, observed from outside the
// process that sends them; refused event names; the watchdog records.
#include "supervision.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "child_process.h"
#include "device_paths.h"
#include "lsyslog.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platformtest::ChildProcess;

// Wall-clock milliseconds since the epoch, comparable with the time_ms of an event and the last_ms
// of a heartbeat. Deadlines are checked against supervision_monotonic_ms instead, so values of the
// two clocks must not be mixed.
int64_t wall_ms_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The cast widens the seconds before the multiplication. Microseconds are cut, not rounded: 12
    // s and 345678 us give 12345.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Every path under the device root, to show that nothing was written.
std::set<std::string> tree() {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code forms end the walk instead of throwing, so a root that does not exist gives
    // an empty set. A set also makes two snapshots comparable whatever order the directory is read
    // in.
    for (auto it = fs::recursive_directory_iterator(testsupport::root(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string());
    return out;
}

TEST(SupervisionEvent, ReadinessFiredByAnotherProcessIsObserved) {
    // A record left by an earlier run would satisfy the wait below, so it is cleared and then
    // shown to be gone.
    ASSERT_EQ(supervision_event_clear("/webconfigd_ready"), 0);
    ASSERT_EQ(supervision_event_fired("/webconfigd_ready", 0, nullptr), 0);
    // Taken before the child exists, so the event time must fall between this value and a reading
    // made after the event was seen.
    const int64_t before = wall_ms_now();
    ChildProcess child({PLATFORM_PROBE_PATH, "fire", "/webconfigd_ready"});
    ASSERT_TRUE(child.started());
    sv_event_info_t info{};
    // The child may not have fired yet when its constructor returns, hence up to 5000 ms of
    // waiting. The result is 1 for fired, 0 for not fired in time and -1 for a refused name.
    ASSERT_EQ(supervision_event_fired("/webconfigd_ready", 5000, &info), 1);
    EXPECT_EQ(info.pid, child.pid());
    EXPECT_GE(info.time_ms, before);
    EXPECT_LE(info.time_ms, wall_ms_now());
    EXPECT_EQ(child.wait(), 0);

    // The file sits where a supervisor looks for it, named without the "/".
    const std::string path = devpaths::resolve("/var/run/supervision/events") + "/webconfigd_ready";
    EXPECT_TRUE(fs::is_regular_file(path));
    char buf[4096];
    ASSERT_EQ(supervision_event_path("/webconfigd_ready", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), path);
    EXPECT_EQ(supervision_event_path("/webconfigd_ready", buf, 8), -1);  // too small

    ASSERT_EQ(supervision_event_clear("/webconfigd_ready"), 0);
    EXPECT_EQ(supervision_event_fired("/webconfigd_ready", 0, nullptr), 0);
}

// The leading slash is optional: "again" and "/again" name the same record, and the test mixes
// both spellings on purpose.
TEST(SupervisionEvent, FiringAgainReplacesTheRecord) {
    ASSERT_EQ(global_event_fire("again"), 0);
    sv_event_info_t first{};
    ASSERT_EQ(supervision_event_fired("/again", 0, &first), 1);
    EXPECT_EQ(first.pid, getpid());
    ChildProcess child({PLATFORM_PROBE_PATH, "fire", "/again"});
    // Once the child has ended its record is written, so the read below needs no waiting time.
    ASSERT_EQ(child.wait(), 0);
    sv_event_info_t second{};
    ASSERT_EQ(supervision_event_fired("again", 0, &second), 1);
    // The changed pid is the proof of replacement; the two times could fall in the same
    // millisecond.
    EXPECT_EQ(second.pid, child.pid());
}

TEST(SupervisionEvent, NotFiredEventTimesOutWithZero) {
    EXPECT_EQ(supervision_event_fired("/never_fired", 30, nullptr), 0);
}

// Outside input must not choose a path: such names are refused and leave
// no file anywhere under the root.
TEST(SupervisionEvent, NamesThatWouldLeaveTheDirectoryAreRefused) {
    // One character over the limit: AcceptedNamesUseTheSafeCharacterSet fires a name of 200.
    const std::string long_name(201, 'n');
    const char* names[] = {nullptr,
                           "",
                           "/",
                           "//x",
                           "/a/b",
                           "a/b",
                           "/../escape",
                           "..",
                           "/..",
                           "x/../../y",
                           "a..b",
                           ".hidden",
                           "/.",
                           "with space",
                           "tab\tname",
                           "new\nline",
                           "back\\slash",
                           "\xc3\xa9t\xc3\xa9",
                           long_name.c_str()};
    ASSERT_EQ(global_event_fire("/probe_dir_exists"), 0);  // directories exist from here on
    const auto before = tree();
    for (const char* name : names) {
        // Building a std::string from a null pointer is undefined, so the null entry gets its own
        // label.
        SCOPED_TRACE(name ? "\"" + std::string(name) + "\"" : "null");
        // Reset for each name, otherwise EINVAL left by the previous one could pass the check
        // below.
        errno = 0;
        EXPECT_NE(global_event_fire(name), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(supervision_event_fired(name, 0, nullptr), -1);
        EXPECT_EQ(supervision_event_clear(name), -1);
        char buf[256];
        EXPECT_EQ(supervision_event_path(name, buf, sizeof buf), -1);
    }
    EXPECT_EQ(tree(), before);
    // The child refuses them too, with a failure exit code.
    ChildProcess child({PLATFORM_PROBE_PATH, "fire", "/../../etc/evil"});
    // 3 is the probe's exit code for a failed fire; 2 would mean that its arguments were wrong.
    EXPECT_EQ(child.wait(), 3);
    EXPECT_EQ(tree(), before);
}

TEST(SupervisionEvent, AcceptedNamesUseTheSafeCharacterSet) {
    // Single dots inside a name are accepted ("/A.b.C"), while the refused list has a leading dot
    // (".hidden") and a double one ("a..b").
    for (const char* name : {"/a", "webconfigd_ready", "/svc-1.ready", "/x:y@z+w", "/A.b.C"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(global_event_fire(name), 0);
        EXPECT_EQ(supervision_event_fired(name, 0, nullptr), 1);
    }
    EXPECT_EQ(global_event_fire(std::string(200, 'n').c_str()), 0);
}

// A keep-alive loop in another process: its heartbeat file shows it alive
// while it sends, ages once it stops, and goes away when it leaves.
TEST(SupervisionHeartbeat, KeepAlivesOfAnotherProcessAreObserved) {
    // A step of 100 ms and 10 keep-alives 20 ms apart, so the child sends for at least 200 ms
    // before it prints "done".
    ChildProcess child({PLATFORM_PROBE_PATH, "live", "100", "20", "10"});
    ASSERT_TRUE(child.started());
    // This line is the synchronisation point: all keep-alives are sent and the child now blocks on
    // its standard input, so its heartbeat stays in place and unchanged while it is read.
    ASSERT_EQ(child.read_line(), "done");

    sv_heartbeat_t hb{};
    ASSERT_EQ(supervision_heartbeat_read(child.pid(), &hb), 0);
    EXPECT_EQ(hb.pid, child.pid());
    // State and tag are the two arguments of the probe's send_signal_live(1, 7).
    EXPECT_EQ(hb.state, 1);
    EXPECT_EQ(hb.tag, 7);
    EXPECT_EQ(hb.count, 12);  // live signal + set_timeout + 10 keep-alives
    EXPECT_EQ(hb.period_ms, SUPERVISION_DEFAULT_PERIOD_MS);
    // The deadline is counted from the latest keep-alive and does not add up: ten steps of 100 ms
    // still leave it 100 ms ahead, not 1000.
    EXPECT_EQ(hb.deadline_mono_ms, hb.last_mono_ms + 100);  // moved on by the 100 ms step
    EXPECT_LE(hb.last_mono_ms, supervision_monotonic_ms());
    EXPECT_LE(hb.last_ms, wall_ms_now());

    // No more keep-alives: the age grows past the step, and the deadline
    // is overdue; the count stays.
    ASSERT_TRUE(
        testsupport::wait_until([&] { return supervision_heartbeat_age_ms(child.pid()) > 150; }));
    sv_heartbeat_t later{};
    ASSERT_EQ(supervision_heartbeat_read(child.pid(), &later), 0);
    EXPECT_EQ(later.count, hb.count);
    // The deadline lay 100 ms after the last keep-alive and the age is now above 150 ms, so it
    // passed about 50 ms ago or more.
    EXPECT_LT(later.deadline_mono_ms, supervision_monotonic_ms());

    // Leaving supervision removes the file.
    EXPECT_EQ(child.wait(), 0);
    // The pid still serves as the key after the process has ended. -1 cannot be confused with an
    // age, which starts at 0.
    EXPECT_EQ(supervision_heartbeat_age_ms(child.pid()), -1);
    EXPECT_NE(supervision_heartbeat_read(child.pid(), &later), 0);
}

// A keep-alive whose heartbeat file cannot be written is logged here, with
// its reason, once for a burst of failures, and the first one written again
// says so; a new run of failures is logged at once. The heartbeat file is
// blocked by a directory of the same name, which no rename can replace
// (whoever runs the test).
TEST(SupervisionHeartbeat, AKeepAliveThatCannotBeWrittenIsLoggedOnceWithItsReason) {
    SYSLOG_set_level(7);
    const std::string file =
        devpaths::resolve("/var/run/supervision/heartbeat/") + std::to_string(::getpid());
    sv_timeout_t timeout{};
    ASSERT_EQ(set_timeout(&timeout), 0);
    const auto block = [&] {
        fs::remove(file);
        fs::create_directories(file + "/blocked");
    };
    const auto unblock = [&] { fs::remove_all(file); };
    testsupport::LogCapture log;
    const auto lines = [&](const std::string& needle) {
        return log.matching(testsupport::LogCapture::Line::kSyslog, needle);
    };

    block();
    EXPECT_NE(send_and_shift_timeout(&timeout, nullptr, 1), 0);
    EXPECT_NE(send_signal_live(1, 1), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(send_and_shift_timeout(&timeout, nullptr, 1), 0);
    const auto failed = lines("watchdog: keep-alive not written");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 3);
    EXPECT_EQ(failed[0].text,
              "%SUPERVISION-E-ERR: watchdog: keep-alive not written: Is a directory (0 more "
              "since the last line)");
    EXPECT_TRUE(lines("written again").empty());

    unblock();
    EXPECT_EQ(send_and_shift_timeout(&timeout, nullptr, 1), 0);
    EXPECT_EQ(send_and_shift_timeout(&timeout, nullptr, 1), 0);
    const auto again = lines("written again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].level, 6);
    EXPECT_EQ(again[0].text,
              "%SUPERVISION-I-INFO: watchdog: keep-alive written again after 5 failures");

    block();
    EXPECT_NE(set_timeout(&timeout), 0);
    unblock();
    EXPECT_EQ(lines("watchdog: keep-alive not written").size(), 2u)
        << "a new run of failures is logged at once";
    EXPECT_EQ(send_and_shift_timeout(&timeout, nullptr, 1), 0);
    EXPECT_EQ(log.lines().size(), 4u) << "nothing is logged while all is well";
}

TEST(SupervisionHeartbeat, UnknownProcessHasNoHeartbeat) {
    EXPECT_EQ(supervision_heartbeat_age_ms(0), -1);
    EXPECT_EQ(supervision_heartbeat_age_ms(-5), -1);
    // Far above the highest pid that Linux hands out, so no running process can own it.
    EXPECT_EQ(supervision_heartbeat_age_ms(999999999), -1);
    EXPECT_NE(supervision_heartbeat_read(getpid(), nullptr), 0);
}

// The plug-in's use: zero records in static storage, set_timeout once,
// then keep-alives with a zero shift and count 1.
TEST(SupervisionWatchdog, ZeroRecordsGetTheDefaultPeriod) {
    sv_timeout_t timeout{};
    sv_timeout_t shift{};
    // Each deadline is checked between two clock readings, one before the call and one after it,
    // each plus the period. This allows for the time the call itself takes.
    const int64_t t0 = supervision_monotonic_ms();
    ASSERT_EQ(send_signal_live(1, 1), 0);
    ASSERT_EQ(set_timeout(&timeout), 0);
    // set_timeout fills the caller's record: the period in b, replaced by the default when it was
    // zero, and the deadline in a.
    EXPECT_EQ(timeout.b, SUPERVISION_DEFAULT_PERIOD_MS);
    EXPECT_GE(timeout.a, t0 + SUPERVISION_DEFAULT_PERIOD_MS);
    EXPECT_LE(timeout.a, supervision_monotonic_ms() + SUPERVISION_DEFAULT_PERIOD_MS);

    const int64_t t1 = supervision_monotonic_ms();
    ASSERT_EQ(send_and_shift_timeout(&timeout, &shift, 1), 0);
    EXPECT_GE(timeout.a, t1 + SUPERVISION_DEFAULT_PERIOD_MS);
    EXPECT_EQ(shift.a, 0);  // the shift record is only read
    EXPECT_EQ(shift.b, 0);

    sv_heartbeat_t hb{};
    ASSERT_EQ(supervision_heartbeat_read(getpid(), &hb), 0);
    // The heartbeat that others read carries the same deadline as the caller's own record.
    EXPECT_EQ(hb.deadline_mono_ms, timeout.a);
    EXPECT_EQ(hb.period_ms, SUPERVISION_DEFAULT_PERIOD_MS);
    EXPECT_GE(supervision_heartbeat_age_ms(getpid()), 0);
    // The heartbeat belongs to the whole test process, so it is removed here and does not reach
    // later tests.
    ASSERT_EQ(send_signal_live(0, 0), 0);
    EXPECT_EQ(supervision_heartbeat_age_ms(getpid()), -1);
}

TEST(SupervisionWatchdog, ShiftStepCountAndGraceMoveTheDeadline) {
    struct Case {
        int64_t period, step, grace;
        int count;
        int64_t ahead;  // expected deadline - now
    };
    // ahead is the step times the count plus the grace, where a zero step means the period and a
    // zero period the default. So 250 * 2 + 0 = 500, 1000 * 3 + 0 = 3000 and 1000 * 1 + 40 = 1040.
    const Case cases[] = {
        {1000, 0, 0, 1, 1000},
        {1000, 0, 0, 3, 3000},
        {1000, 250, 0, 2, 500},
        {1000, 0, 40, 1, 1040},
        {0, 0, 0, 1, SUPERVISION_DEFAULT_PERIOD_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.period) + " step " + std::to_string(c.step) +
                     " grace " + std::to_string(c.grace) + " count " + std::to_string(c.count));
        // In the timeout record a is the deadline and b the period; in the shift record a is the
        // step and b the grace.
        sv_timeout_t timeout{0, c.period};
        sv_timeout_t shift{c.step, c.grace};
        const int64_t before = supervision_monotonic_ms();
        ASSERT_EQ(send_and_shift_timeout(&timeout, &shift, c.count), 0);
        const int64_t after = supervision_monotonic_ms();
        EXPECT_GE(timeout.a, before + c.ahead);
        EXPECT_LE(timeout.a, after + c.ahead);
    }
    sv_timeout_t timeout{0, 1000};
    const int64_t before = supervision_monotonic_ms();
    ASSERT_EQ(send_and_shift_timeout(&timeout, nullptr, 1), 0);  // null shift: all zero
    EXPECT_GE(timeout.a, before + 1000);
}

TEST(SupervisionWatchdog, InvalidArgumentsAreRefusedAndChangeNothing) {
    sv_timeout_t shift{};
    EXPECT_NE(set_timeout(nullptr), 0);
    EXPECT_NE(send_and_shift_timeout(nullptr, &shift, 1), 0);
    struct Case {
        sv_timeout_t timeout, shift;
        int count;
    };
    // Each row breaks one rule: count 0, count -1, then a negative period, step, grace and
    // deadline.
    const Case cases[] = {
        {{0, 1000}, {0, 0}, 0},  {{0, 1000}, {0, 0}, -1}, {{0, -1}, {0, 0}, 1},
        {{0, 1000}, {-5, 0}, 1}, {{0, 1000}, {0, -5}, 1}, {{-1, 1000}, {0, 0}, 1},
    };
    for (const Case& c : cases) {
        // The call takes pointers it may write through, so it works on copies and the row keeps
        // the values to compare with.
        sv_timeout_t timeout = c.timeout;
        sv_timeout_t sh = c.shift;
        EXPECT_NE(send_and_shift_timeout(&timeout, &sh, c.count), 0);
        EXPECT_EQ(timeout.a, c.timeout.a);
        EXPECT_EQ(timeout.b, c.timeout.b);
    }
    // Only a zero period is replaced by the default; a negative one is refused and left as it was.
    sv_timeout_t negative{0, -1};
    EXPECT_NE(set_timeout(&negative), 0);
    EXPECT_EQ(negative.b, -1);
}

TEST(SupervisionWatchdog, HugeValuesSaturateInsteadOfWrapping) {
    // Half of INT64_MAX times 1000, plus a grace of the same size, is far outside the range. A
    // wrapped sum could land in the past, which would make a live process look overdue.
    sv_timeout_t timeout{0, INT64_MAX / 2};
    sv_timeout_t shift{0, INT64_MAX / 2};
    ASSERT_EQ(send_and_shift_timeout(&timeout, &shift, 1000), 0);
    EXPECT_GT(timeout.a, supervision_monotonic_ms());
    send_signal_live(0, 0);
}

}  // namespace
