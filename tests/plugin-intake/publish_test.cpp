// Publishing to the three sockets with the client library and the
// publishing command (webcfg-publish, the same program as `webcfg publish`).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alarm-handler.h"
#include "alarm_names.h"
#include "intake_support.h"
#include "publish_client.h"
#include "test_support.h"

namespace {

using intake::IntakeTest;

// Runs the command with `args`; its exit status, and its stderr in `err`.
int run(const std::string& args, std::string* err = nullptr) {
    // Every call shares this one file. The shell's 2> empties it first, so `err` holds the text of
    // the latest run only.
    const std::string err_file = testsupport::root() + "/publish.err";
    const std::string cmd = std::string(WEBCFG_PUBLISH) + " " + args + " 2>" + err_file;
    // The call returns when the shell has ended, so the file is complete before it is read. `args`
    // passes through that shell, which is why the tests put JSON in single quotes.
    const int status = std::system(cmd.c_str());
    if (err) {
        std::string text;
        if (FILE* f = std::fopen(err_file.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        *err = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each event is read before the next is published, so the checks depend on no order between the
// sockets. The last message is addressed: it arrives because its sid 4 is this subscriber's
// session.
TEST_F(IntakeTest, ClientLibraryPublishesToEachSocket) {
    auto& s = subscribe(301, 4);
    ASSERT_TRUE(publish::publish_alarm(R"({"a":1})").ok);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"a":1})"});
    ASSERT_TRUE(publish::publish_maep(publish::maep_command_record(4860)).ok);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{cfgmgr2jsonString(4860)});
    ASSERT_TRUE(
        publish::publish_maep(publish::maep_alarm_record(7, 0, "", "")).ok);  // an unnamed alarm
    const auto got = s.read_frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("type":7)"), std::string::npos);
    ASSERT_TRUE(publish::publish_mgr_api(publish::mgr_api_text(4, {{"m", "x"}})).ok);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"m":"x","sid":4})"});
}

TEST_F(IntakeTest, ClientLibraryRefusesWhatCannotBeDelivered) {
    // The explicit length keeps the inner NUL in the string. An alarm message ends at a NUL on the
    // wire, so such a text could not arrive whole.
    EXPECT_FALSE(publish::publish_alarm(std::string("a\0b", 3)).ok);
    EXPECT_THROW(publish::mgr_api_text(1, nlohmann::json::array()), std::invalid_argument);
    plugin_.reset();  // the socket files stay, nobody serves them
    const auto result =
        publish::publish_alarm("{}", publish::options{std::chrono::milliseconds(200)});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(devpaths::kAlarmSocket), std::string::npos) << result.error;
}

// A connection refused at the cap ends before the greeting; the error says
// what that means.
TEST_F(IntakeTest, ClientLibraryNamesTheCapWhenTheConnectionIsRefused) {
    ASSERT_NO_FATAL_FAILURE(restart_with_publisher_cap("1"));
    intake::Publisher held(devpaths::kAlarmSocket);
    ASSERT_EQ(held.greeting(), "1234");
    const auto refused = publish::publish_alarm("{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("closed before its greeting"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("CONFIG_PLUGIN_MAX_PUBLISHERS"), std::string::npos)
        << refused.error;
    held.close();
    EXPECT_TRUE(testsupport::wait_until([] { return publish::publish_alarm("{}").ok; }));
}

TEST_F(IntakeTest, CommandPublishesEveryKindOfMessage) {
    auto& s = subscribe(311, 9);
    EXPECT_EQ(run("alarm '{\"k\":\"v\"}'"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"k":"v"})"});
    EXPECT_EQ(run("maep cfgmgr 4852"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{cfgmgr2jsonString(4852)});
    EXPECT_EQ(run("maep alarm ALARM_ENVMON_SHUTDOWN_TIMER --reload-at 45"), 0);
    uint32_t code = 0;
    ASSERT_EQ(alarm_code_from_name("ALARM_ENVMON_SHUTDOWN_TIMER", &code), 0);
    EXPECT_EQ(s.read_frames(1),
              std::vector<std::string>{
                  R"({"info":[{"data":{"time_before_reload":45},"key":"system-reload"}],)"
                  R"("name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":)" +
                  std::to_string(code) + "}"});
    EXPECT_EQ(run("mgr-api --sid 9 '{\"n\":1}'"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"n":1,"sid":9})"});
    EXPECT_EQ(run("mgr-api '{\"sid\":-1}'"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"sid":-1})"});
}

TEST_F(IntakeTest, CommandExplainsUsageAndDeliveryErrors) {
    std::string err;
    EXPECT_EQ(run("", &err), 2);
    EXPECT_NE(err.find("expected alarm, maep or mgr-api"), std::string::npos) << err;
    EXPECT_EQ(run("maep cfgmgr 70000", &err), 2);
    EXPECT_NE(err.find("16-bit code"), std::string::npos) << err;
    EXPECT_EQ(run("maep alarm NO_SUCH_ALARM", &err), 2);
    EXPECT_NE(err.find("unknown alarm name"), std::string::npos) << err;
    EXPECT_EQ(run("alarm '{}' --sid 3", &err), 2);
    EXPECT_NE(err.find("--sid does not apply"), std::string::npos) << err;
    EXPECT_EQ(run("mgr-api --sid 1 '[1]'", &err), 2);
    EXPECT_NE(err.find("must be a JSON object"), std::string::npos) << err;
    plugin_.reset();
    std::remove(devpaths::resolve(devpaths::kMgrApiWsSocket).c_str());
    EXPECT_EQ(run("mgr-api --sid 1", &err), 4);
    EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
}

// A text no client would get is refused with the reason, and nothing
// reaches the socket; --force sends it as it is (the plug-in then decides).
TEST_F(IntakeTest, CommandRefusesTextsThatWouldNotBeDeliveredUnlessForced) {
    struct row {
        const char* args;  // after "publish"
        const char* reason;
    } rows[] = {
        {"alarm 'not json'", "not a JSON text"},
        {"alarm ''", "not a JSON text"},
        {"alarm \"$(printf '{\"a\":\"\\005\"}')\"", "the byte 0x05 at offset 6"},
        {"alarm \"$(printf '{\"a\":\"\\007\"}')\"", "the byte 0x07 at offset 6"},
        {"alarm \"$(printf '{\"a\":\"\\377\"}')\"", "not valid UTF-8"},
        {"alarm \"$(printf '\\357\\273\\277{}')\"", "byte order mark"},
        {"mgr-api 'not json'", "not a JSON text"},
        {"mgr-api '{\"event\":1}'", "names no session"},
        {"mgr-api '{\"sid\":\"7\"}'", "names no session"},
        {"mgr-api '{\"sid\":4294967296}'", "names no session"},
    };
    auto& s = subscribe(331, 12);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        std::string err;
        EXPECT_EQ(run(r.args, &err), 2);
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        EXPECT_NE(err.find("--force"), std::string::npos) << err;
    }
    EXPECT_TRUE(s.read_frames(1, std::chrono::milliseconds(200)).empty());
    // Forced, a text the plug-in passes on (it is valid UTF-8 without the
    // delimiter's bytes) arrives as it is.
    EXPECT_EQ(run("--force alarm 'not json'"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{"not json"});
    EXPECT_EQ(run("mgr-api --force '{\"sid\":12,\"ok\":1}'"), 0);
    EXPECT_EQ(s.read_frames(1), std::vector<std::string>{R"({"sid":12,"ok":1})"});
}

TEST(PublishCommand, HelpNamesTheProgramItRunsAs) {
    const std::string out_file = testsupport::root() + "/publish-help.out";
    ASSERT_EQ(std::system((std::string(WEBCFG_PUBLISH) + " --help >" + out_file).c_str()), 0);
    const std::string help = testsupport::read_file(out_file);
    EXPECT_EQ(help.rfind("usage: webcfg-publish ", 0), 0u) << help;
    EXPECT_NE(help.find("--force"), std::string::npos) << help;
}

// Each row: an alarm and its flags; whether the command publishes it (else
// it is refused and names the flag), and for a published one the event the
// plug-in made of it. Rows cover every kind of alarm with a field it shows
// and one it does not.
TEST_F(IntakeTest, CommandPublishesOnlyFieldsTheEventShows) {
    struct row {
        const char* args;
        const char* refused_flag;  // nullptr: published
        const char* info;          // the event's "info" when published
    } rows[] = {
        {"ALARM_WLC_AP_DOWN --ap ap-1", nullptr, R"([{"id":"ap-1","key":"access-points"}])"},
        {"ALARM_WLC_AP_CLIENT_ASSOCIATED --ap ap-2 --text '{\"client_mac\":\"02:00\"}'", nullptr,
         R"([{"id":"ap-2","key":"access-points"},{"id":"02:00","key":"clients"}])"},
        {"ALARM_WLC_AP_CLIENT_ASSOCIATED --ap ap-2 --text '{\"mac\":1}'", "--text", nullptr},
        {"ALARM_WLC_AP_DOWN --ap ap-1 --text 'not json'", "--text", nullptr},
        {"ALARM_WLC_TRAFFIC_DUMP_STARTED --text '{\"progress\":5}'", nullptr,
         R"([{"data":{"message":{"progress":5},"type":"progress"},"key":"ap-traffic-dump"}])"},
        {"ALARM_WLC_TRAFFIC_DUMP_STARTED --ap ap-3 --text '{\"progress\":5}'", "--ap", nullptr},
        {"ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED --text '{\"a\":1}'", nullptr,
         R"([{"data":{"message":{"a":1},"type":"started"},"key":"ap-troubleshooting"}])"},
        {"ALARM_WLC_AP_TECHSUPPORT_DOWNLOAD_STARTED --text 'oops' --ap ap-4", "--text", nullptr},
        {"ALARM_ENVMON_SHUTDOWN_TIMER --reload-at 77", nullptr,
         R"([{"data":{"time_before_reload":77},"key":"system-reload"}])"},
        {"ALARM_WLC_AP_DOWN --reload-at 77", "--reload-at", nullptr},
        {"42 --ap ap-1 --text '{\"client_mac\":\"x\"}'", "--ap", nullptr},
        // 65 bytes: longer than the record's field.
        {"ALARM_WLC_AP_UP --ap aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "--ap", nullptr},
    };
    auto& s = subscribe(321, 11);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        std::string err;
        const int rc = run(std::string("maep alarm ") + r.args, &err);
        if (r.refused_flag) {
            EXPECT_EQ(rc, 2);
            EXPECT_NE(err.find(r.refused_flag), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        const auto got = s.read_frames(1);
        ASSERT_EQ(got.size(), 1u);
        const auto event = nlohmann::json::parse(got[0]);
        EXPECT_EQ(event["info"], nlohmann::json::parse(r.info)) << got[0];
    }
    // Nothing refused reached the socket.
    EXPECT_TRUE(s.read_frames(1, std::chrono::milliseconds(200)).empty());
}

}  // namespace
