// System log: enabled levels, formatting, the capture hook and the stderr
// copy.
#include "lsyslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using platformtest::ChildProcess;

// Collects what the capture hook receives.
struct Captured {
    // Guards `lines`, because the hook runs on whichever thread logs and several tests log from
    // more than one.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // Static so that it fits a plain function pointer; `user` carries the object given to
    // SYSLOG_set_capture. The line is copied into a string, so the pointer is not used after the
    // call.
    static void hook(int level, const char* line, void* user) {
        auto* self = static_cast<Captured*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, line);
    }
    // Returns a copy and leaves the stored lines in place. A test that logs in rounds has to clear
    // `lines` itself between them.
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// Installs the hook and a known level for one test; restores both.
class SyslogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Level 7 lets all levels through, so a test sees whatever it logs unless it lowers the
        // level itself.
        saved_level_ = SYSLOG_set_level(7);
        SYSLOG_set_capture(&Captured::hook, &captured_);
    }
    void TearDown() override {
        // Has to happen before captured_ is destroyed along with the fixture, since the logger
        // holds a pointer to it.
        SYSLOG_set_capture(nullptr, nullptr);
        SYSLOG_set_level(saved_level_);
    }
    Captured captured_;
    int saved_level_ = 6;
};

TEST(SyslogLevels, EnabledLevelsAreZeroUpToTheSettingForEveryFacility) {
    const int saved = SYSLOG_set_level(6);
    // A setting of -1 enables nothing and 7 enables levels 0 to 7. Levels from -2 to 9 reach past
    // both ends, because a level outside 0 to 7 must count as disabled under each setting. With
    // setting 3, for example, levels 0 to 3 give true and -1 and 4 give false.
    for (int setting = -1; setting <= 7; ++setting) {
        SYSLOG_set_level(setting);
        for (int facility : {0, 3, 93, 255, -1}) {
            for (int level = -2; level <= 9; ++level) {
                SCOPED_TRACE("setting " + std::to_string(setting) + " facility " +
                             std::to_string(facility) + " level " + std::to_string(level));
                const bool expected = level >= 0 && level <= setting;
                EXPECT_EQ(SYSLOG_flag_get(facility, level) != 0, expected);
            }
        }
    }
    SYSLOG_set_level(saved);
}

TEST(SyslogLevels, SetLevelClampsAndReturnsThePreviousLevel) {
    const int saved = SYSLOG_set_level(3);
    // Each call returns what the one before it stored, so the clamped values appear one step
    // later: 42 was stored as 7, and -9 as -1, the value that disables all levels.
    EXPECT_EQ(SYSLOG_set_level(42), 3);
    EXPECT_EQ(SYSLOG_set_level(-9), 7);
    EXPECT_EQ(SYSLOG_set_level(saved), -1);
}

// The level comes from LSYSLOG_LEVEL, read by a fresh process.
TEST(SyslogLevels, LevelSettingIsReadFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        int expected_max;   // highest enabled level
        bool warns;
    };
    // Unset and empty both mean the default of 6, without a warning. Text that is not wholly a
    // number and numbers outside -1 to 7 also give 6, but with a warning: 8 is rejected here,
    // whereas SYSLOG_set_level would clamp it. A leading space is accepted, trailing characters
    // are not.
    const Case cases[] = {
        {nullptr, 6, false},
        {"", 6, false},
        {"7", 7, false},
        {"0", 0, false},
        {"3", 3, false},
        {"-1", -1, false},
        {"8", 6, true},
        {"abc", 6, true},
        {"3x", 6, true},
        {" 3", 3, false},
        {"99999999999999999999", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("LSYSLOG_LEVEL=\"") + c.value + "\"" : "unset");
        const auto result = platformtest::run(
            {PLATFORM_PROBE_PATH, "levels"},
            {{"LSYSLOG_LEVEL", c.value ? c.value : ChildProcess::kUnset}, {"LSYSLOG_SYSLOG", "0"}});
        ASSERT_EQ(result.code, 0) << result.err;
        // The probe prints one "level:flag" pair for each level from -1 to 8. For the setting 3
        // that is "-1:0 0:1 1:1 2:1 3:1 4:0 5:0 6:0 7:0 8:0" and a newline.
        std::string expected;
        for (int level = -1; level <= 8; ++level)
            expected += std::to_string(level) + ":" +
                        (level >= 0 && level <= c.expected_max ? "1" : "0") +
                        (level < 8 ? " " : "\n");
        EXPECT_EQ(result.out, expected);
        // Checks both directions: a bad value has to be reported on stderr by the variable's name,
        // and a good one must not mention it.
        EXPECT_EQ(result.err.find("LSYSLOG_LEVEL") != std::string::npos, c.warns) << result.err;
    }
}

TEST_F(SyslogTest, HookReceivesTheFormattedLineAndItsLevel) {
    // In the format, %% gives one literal percent sign and the %s after it gives WEB, hence the
    // expected line starts with "%WEB".
    SYSLOG_message(3,
                   "%%%s-%s-%s: "
                   "server socket creation error %d",
                   "WEB", "E", "ERR", 17);
    SYSLOG_message(7, "%%%s-%s-%s: %s:%d: fire event %s", "WEB", "D", "DEBUG", "config-plugin.cpp",
                   120, "/webconfigd_ready");
    const auto lines = captured_.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 3);
    EXPECT_EQ(lines[0].second, "%WEB-E-ERR: server socket creation error 17");
    EXPECT_EQ(lines[1].first, 7);
    EXPECT_EQ(lines[1].second, "%WEB-D-DEBUG: config-plugin.cpp:120: fire event /webconfigd_ready");
}

TEST_F(SyslogTest, DisabledLevelWritesNothingAndOneTrailingNewlineIsDropped) {
    // At setting 3 the messages of level 7 and 4 are dropped, while 3 and 2 pass. From the two
    // newlines that end the last message one is removed, and the one inside it stays.
    SYSLOG_set_level(3);
    SYSLOG_message(7, "debug line");
    SYSLOG_message(4, "warning line");
    SYSLOG_message(3, "error line\n");
    SYSLOG_message(2, "two\nlines\n\n");
    const auto lines = captured_.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "error line");
    EXPECT_EQ(lines[1].second, "two\nlines\n");
}

TEST_F(SyslogTest, LinesOfAnyLengthArriveWhole) {
    // The angle brackets add two characters, so 510 makes a line of 512 and 511 one of 513. The
    // lengths thus lie on both sides of 512 with and without the brackets, and the last two are
    // far beyond it.
    for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4096u, 100000u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // Needed because take() does not empty the list; without it the second round would find
        // two lines.
        captured_.lines.clear();
        std::string text(length, 'x');
        // A repeating alphabet instead of one letter, so that a shifted or repeated piece changes
        // the text even when the length is right.
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        SYSLOG_message(6, "<%s>", text.c_str());
        const auto lines = captured_.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, "<" + text + ">");
    }
}

TEST_F(SyslogTest, ConcurrentLinesAreAllCapturedIntact) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and pad length, from 300 to 370, so a line mixed from
            // two threads matches none of the expected ones.
            const std::string pad(300 + 10 * t, static_cast<char>('A' + t));
            for (int i = 0; i < kPerThread; ++i) SYSLOG_message(6, "t%d i%d %s", t, i, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = captured_.take();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // The order between threads is not fixed, so lines are looked up by content. As the total is
    // exactly 4000 and all 4000 distinct texts are found, none is lost or doubled.
    std::set<std::string> seen;
    for (const auto& l : lines) seen.insert(l.second);
    for (int t = 0; t < kThreads; ++t) {
        const std::string pad(300 + 10 * t, static_cast<char>('A' + t));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_TRUE(seen.count("t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad))
                << "thread " << t << " line " << i;
    }
}

// A removed hook is never called again, even with other threads logging:
// a test's capture object may be destroyed right after removing itself.
TEST(SyslogCapture, RemovedHookIsNotCalledAfterRemovalReturns) {
    const int saved = SYSLOG_set_level(7);
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::atomic<long> logged{0};
    // The lambda captures nothing, which lets it convert to a plain function pointer; the counter
    // arrives through `user`.
    auto hook = [](int, const char*, void* user) {
        static_cast<std::atomic<int>*>(user)->fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                SYSLOG_message(6, "busy");
                logged.fetch_add(1);
            }
        });
    for (int round = 0; round < 50; ++round) {
        SYSLOG_set_capture(hook, &calls);
        const int before = calls.load();
        // Waits until the hook has really been called in this round; otherwise the removal could
        // be tested before any thread had used the hook.
        ASSERT_TRUE(testsupport::wait_until([&] { return calls.load() > before; }));
        SYSLOG_set_capture(nullptr, nullptr);
        // Read after the removal has returned. A call still under way at that moment would raise
        // the counter later and fail the comparison below.
        const int after_removal = calls.load();
        const long logged_then = logged.load();
        // More than 100 further messages have to complete first, which gives a late call from any
        // of the four threads the chance to show.
        ASSERT_TRUE(testsupport::wait_until([&] { return logged.load() > logged_then + 100; }));
        ASSERT_EQ(calls.load(), after_removal) << "round " << round;
    }
    // Has to come before the joins, as the threads loop until they see it.
    stop = true;
    for (auto& th : threads) th.join();
    SYSLOG_set_level(saved);
}

TEST_F(SyslogTest, HookThatLogsItselfDoesNotDeadlockAndIsNotCalledAgain) {
    // The hook logs from within itself. If a lock were held and taken again, the test would hang;
    // if the inner message reached the hook, the calls would nest without end. A count of 1 shows
    // that neither happens.
    struct Reentrant {
        std::atomic<int> calls{0};
        static void hook(int, const char*, void* user) {
            static_cast<Reentrant*>(user)->calls.fetch_add(1);
            SYSLOG_message(6, "from inside the hook");
        }
    } reentrant;
    SYSLOG_set_capture(&Reentrant::hook, &reentrant);
    SYSLOG_message(6, "outer");
    EXPECT_EQ(reentrant.calls.load(), 1);
}

TEST(SyslogStderr, StderrCopyOnlyWhenAskedFor) {
    struct Case {
        const char* setting;
        bool copied;
    };
    for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{ChildProcess::kUnset, false}}) {
        SCOPED_TRACE(std::string("LSYSLOG_STDERR=") + c.setting);
        // The text starts with a percent sign and must come out unchanged, so it has to be treated
        // as data and not as a format. The copy on stderr adds the newline that the argument
        // lacks.
        const auto result = platformtest::run(
            {PLATFORM_PROBE_PATH, "log", "3", "%WEB-E-ERR: something broke"},
            {{"LSYSLOG_STDERR", c.setting}, {"LSYSLOG_SYSLOG", "0"}, {"LSYSLOG_LEVEL", "7"}});
        ASSERT_EQ(result.code, 0);
        EXPECT_EQ(result.err, c.copied ? "%WEB-E-ERR: something broke\n" : "");
    }
}

TEST(SyslogStderr, DisabledLevelIsNotCopiedEither) {
    // The level is checked before the copy: 7 lies above the setting 6, so stderr stays empty
    // although LSYSLOG_STDERR is 1.
    const auto result = platformtest::run(
        {PLATFORM_PROBE_PATH, "log", "7", "debug text"},
        {{"LSYSLOG_STDERR", "1"}, {"LSYSLOG_SYSLOG", "0"}, {"LSYSLOG_LEVEL", "6"}});
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
}

}  // namespace
