// webcfg-relay against a real Mosquitto broker and the real device
// (mgrapi-sim, webconfigd with the plug-in), driven through their sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "alarm_names.h"
#include "broker_fixture.h"
#include "publish_client.h"
#include "relay_process.h"
#include "shared_device.h"

using namespace e2e;
using namespace relaytest;

namespace {

// The events of the stream test; RELAY_TEST_EVENTS raises it for a longer run
// (past 65,535 the broker's message ids wrap, which a relay must survive).
int stream_events() {
    const char* v = std::getenv("RELAY_TEST_EVENTS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 5000;
}

std::vector<std::string> relay_args(const mosquitto_broker& b, const std::string& device,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "--broker",  b.address(),  "--device-id",     device,
        "--user",    kAlice.name,  "--password-file", secret_file("alice.pw", kAlice.password),
        "--metrics", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string status_of(const std::string& device) {
    return "devices/" + device + "/status";
}

std::string seq_event(int n) {
    return "{\"info\":[{\"data\":{\"seq\":" + std::to_string(n) +
           "},\"key\":\"relay-test\"}],\"name\":\"RELAY_SEQ\",\"type\":7}";
}

int seq_of(const std::string& payload) {
    const json j = json::parse(payload, nullptr, false);
    return j.value("/info/0/data/seq"_json_pointer, -1);
}

struct protocol_case {
    const char* what;
    const char* version;
};

class RelayProtocol : public ::testing::TestWithParam<protocol_case> {};

TEST_P(RelayProtocol, EventsFromEverySourceArriveByteForByteOnTheirTypesTopic) {
    mosquitto_broker broker("broker-sources");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/#");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    const std::string device = std::string("dev-") + GetParam().what;
    relay_process relay("relay-" + device,
                        relay_args(broker, device,
                                   {"--mqtt-version", GetParam().version, "--console-url",
                                    "http://127.0.0.1:8080/", "--stats"}));
    relay.start();
    ASSERT_TRUE(watch.wait_for(status_of(device), "online")) << relay.log();
    EXPECT_TRUE(watch.wait_for("devices/" + device + "/console", "http://127.0.0.1:8080/"));
    ASSERT_TRUE(testsupport::wait_until([&] {
        return relay.metric("webcfg_relay_webconfigd_up") == 1;
    })) << relay.log();

    const std::string events = "devices/" + device + "/events/";
    const uint32_t ap_up = ALARM_CODE_WLC_AP_UP;
    const std::string alarm_text =
        "{\"info\":[{\"data\":{\"x\":\"\xc3\xa9\"},\"key\":\"test\"}],\"name\":\"FROM_ALARM\","
        "\"type\":7}";
    const std::string broadcast = publish::mgr_api_text(-1, {{"note", "to everyone"}});
    struct source {
        const char* what;
        std::function<bool()> publish;
        std::string topic, payload;
    } sources[] = {
        {"alarm socket", [&] { return publish::publish_alarm(alarm_text).ok; }, events + "7",
         alarm_text},
        {"maep socket, cfgmgr record",
         [] { return publish::publish_maep(publish::maep_command_record(4859)).ok; },
         events + "4859", cfgmgr_text(4859)},
        {"maep socket, alarm record",
         [&] { return publish::publish_maep(publish::maep_alarm_record(ap_up, 0, "ap-7", "")).ok; },
         events + std::to_string(ap_up),
         "{\"info\":[{\"id\":\"ap-7\",\"key\":\"access-points\"}],\"name\":\"" +
             std::string(alarm_code_stringize(&ap_up)) + "\",\"type\":" + std::to_string(ap_up) +
             "}"},
        {"mgr-api socket, broadcast without a type",
         [&] { return publish::publish_mgr_api(broadcast).ok; }, events + "untyped", broadcast},
        {"IPC bus through the bridge", [] { return bus_try_send(4852); }, events + "4852",
         cfgmgr_text(4852)},
        {"a string type with topic wildcards",
         [] {
             return publish::publish_alarm("{\"info\":[],\"name\":\"N\",\"type\":\"a/b+c#\"}").ok;
         },
         events + "a_b_c_", "{\"info\":[],\"name\":\"N\",\"type\":\"a/b+c#\"}"},
    };
    for (const auto& s : sources) {
        ASSERT_TRUE(s.publish()) << s.what;
        EXPECT_TRUE(watch.wait_for(s.topic, s.payload)) << s.what << "\n" << relay.log();
    }
    // The periodic events of the pollers are relayed too, on their string type.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return !watch.last(events + "ALARM_WEB_IS_CONFIGURATION_CHANGED").empty(); }, 5s));
    // A clean stop says offline and ends with status 0.
    EXPECT_EQ(relay.stop(SIGTERM), 0);
    EXPECT_EQ(watch.last(status_of(device)), "offline");
    // --stats: a line a second and a last one at the end, all acknowledged.
    const std::string log = relay.log();
    const auto last = log.rfind("\nreceived ");
    ASSERT_NE(last, std::string::npos) << log;
    unsigned long long received = 0, published = 0, acknowledged = 0, queued = 1, dropped = 1;
    ASSERT_EQ(std::sscanf(log.c_str() + last + 1,
                          "received %llu published %llu acknowledged %llu queued %llu dropped %llu",
                          &received, &published, &acknowledged, &queued, &dropped),
              5)
        << log.substr(last);
    EXPECT_GE(received, std::size(sources));
    EXPECT_EQ(acknowledged, received);
    EXPECT_EQ(published, received);
    EXPECT_EQ(queued + dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, RelayProtocol,
                         ::testing::Values(protocol_case{"mqtt311", "3.1.1"},
                                           protocol_case{"mqtt5", "5"}),
                         testsupport::CaseName{});

struct outage_case {
    const char* what;
    int queue_events;  // 0: the default, or the whole stream when it is longer
    bool expect_drops;
};

class RelayOutage : public ::testing::TestWithParam<outage_case> {};

// The broker stops (saving its sessions) in the middle of a stream and comes
// back: a persistent QoS 1 subscriber sees every event at least once while
// the queue held them, and exactly the counted drops are missing when not.
TEST_P(RelayOutage, BrokerRestartedMidStreamLosesOnlyTheCountedDrops) {
    const int total = stream_events();
    const std::string device = std::string("dev-") + GetParam().what;
    mosquitto_broker broker("broker-" + device, {true, {}, {}});
    ASSERT_TRUE(broker.start());
    std::set<int> seen;
    int duplicates = 0;
    mqtt_watch watch(broker.port(), "devices/" + device + "/events/7", "sub-" + device, false);
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay(
        "relay-" + device,
        relay_args(broker, device,
                   {"--queue-events",
                    std::to_string(GetParam().queue_events > 0 ? GetParam().queue_events
                                                               : std::max(10000, total))}));
    relay.start();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return relay.metric("webcfg_relay_webconfigd_up") == 1 &&
                   relay.metric("webcfg_relay_broker_up") == 1;
        },
        10s))
        << relay.log();
    // Without the management service the pollers send nothing, so the
    // stream is all the relay receives.
    g_device->kill_sim();
    ASSERT_TRUE(
        testsupport::wait_until([&] { return relay.metric("webcfg_relay_queue_events") == 0; }));
    const double received_before = relay.metric("webcfg_relay_events_received_total");

    const int stop_at = total * 3 / 10, restart_at = total * 7 / 10;
    for (int n = 0; n < total; ++n) {
        if (n == stop_at) broker.stop();
        if (n == restart_at) {
            ASSERT_TRUE(broker.start());
        }
        ASSERT_TRUE(publish::publish_alarm(seq_event(n)).ok) << n;
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return relay.metric("webcfg_relay_events_received_total") == received_before + total &&
                   relay.metric("webcfg_relay_queue_events") == 0;
        },
        30s))
        << relay.log();
    const auto dropped = static_cast<int>(relay.metric("webcfg_relay_events_dropped_total"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            seen.clear();
            duplicates = 0;
            for (const auto& m : watch.messages())
                if (!seen.insert(seq_of(m.payload)).second) ++duplicates;
            return static_cast<int>(seen.size()) >= total - dropped;
        },
        30s))
        << seen.size() << " of " << total << " with " << dropped << " dropped";
    EXPECT_EQ(static_cast<int>(seen.size()), total - dropped);
    if (GetParam().expect_drops) {
        EXPECT_GT(dropped, 0);
        EXPECT_NE(relay.log().find("dropped the"), std::string::npos) << relay.log();
    } else {
        EXPECT_EQ(dropped, 0);
    }
    // Oldest dropped first: the newest event arrived whatever was dropped.
    EXPECT_EQ(seen.count(total - 1), 1u);
    RecordProperty("duplicates", duplicates);
    EXPECT_EQ(relay.stop(SIGTERM), 0);
    ASSERT_TRUE(g_device->start_sim());
}

INSTANTIATE_TEST_SUITE_P(Bounds, RelayOutage,
                         ::testing::Values(outage_case{"queue_holds_the_outage", 0, false},
                                           outage_case{"queue_bound_hit", 300, true}),
                         testsupport::CaseName{});

// A broker that stops reading must not stop the relay reading webconfigd
// (which cuts off a reader that lags): the events wait in the relay's queue
// and go out when the broker reads again.
TEST(Relay, KeepsReadingWhileTheBrokerStalls) {
    mosquitto_broker broker("broker-stall");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/dev-stall/events/7");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay("relay-stall", relay_args(broker, "dev-stall"));
    relay.start();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return relay.metric("webcfg_relay_webconfigd_up") == 1 &&
                   relay.metric("webcfg_relay_broker_up") == 1;
        },
        10s))
        << relay.log();
    const double before = relay.metric("webcfg_relay_events_received_total");
    constexpr int kEvents = 2000;
    broker.pause();
    for (int n = 0; n < kEvents; ++n) ASSERT_TRUE(publish::publish_alarm(seq_event(n)).ok) << n;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return relay.metric("webcfg_relay_events_received_total") >= before + kEvents; },
        10s))
        << "the relay stopped reading while the broker stalled\n"
        << relay.log();
    broker.resume();
    std::set<int> seen;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            seen.clear();
            for (const auto& m : watch.messages()) seen.insert(seq_of(m.payload));
            return static_cast<int>(seen.size()) == kEvents;
        },
        20s))
        << seen.size() << " of " << kEvents << "\n"
        << relay.log();
    EXPECT_EQ(relay.metric("webcfg_relay_events_dropped_total"), 0);
    EXPECT_EQ(relay.stop(SIGTERM), 0);
}

TEST(Relay, ResumesByItselfAfterWebconfigdRestarts) {
    mosquitto_broker broker("broker-restart");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/dev-restart/#");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay("relay-restart", relay_args(broker, "dev-restart"));
    relay.start();
    ASSERT_TRUE(testsupport::wait_until([&] {
        return relay.metric("webcfg_relay_webconfigd_up") == 1;
    })) << relay.log();
    EXPECT_EQ(g_device->stop_host(), 0);
    ASSERT_TRUE(g_device->start_host());
    const std::string text = "{\"info\":[],\"name\":\"AFTER_RESTART\",\"type\":7}";
    // Until the relay has subscribed again the event reaches nobody; send it
    // once the relay says it logged in a second time.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return relay.metric("webcfg_relay_webconfigd_logins_total") == 2; }, 20s))
        << relay.log();
    ASSERT_TRUE(publish::publish_alarm(text).ok);
    EXPECT_TRUE(watch.wait_for("devices/dev-restart/events/7", text)) << relay.log();
    EXPECT_EQ(relay.stop(SIGTERM), 0);
}

struct ending_case {
    const char* what;
    int signal;
    int exit_status;  // 128+signal when killed
};

class RelayEnding : public ::testing::TestWithParam<ending_case> {};

TEST_P(RelayEnding, StatusTurnsOfflineRetained) {
    mosquitto_broker broker(std::string("broker-") + GetParam().what);
    ASSERT_TRUE(broker.start());
    const std::string device = std::string("dev-") + GetParam().what;
    relay_process relay("relay-" + device, relay_args(broker, device));
    {
        mqtt_watch watch(broker.port(), status_of(device));
        ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
        relay.start();
        ASSERT_TRUE(watch.wait_for(status_of(device), "online")) << relay.log();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.stop(GetParam().signal), GetParam().exit_status);
    if (GetParam().signal != SIGKILL) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "flush within 2 s";
    }
    // A subscriber that comes later gets the retained status.
    mqtt_watch later(broker.port(), status_of(device));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            const auto m = later.messages();
            return !m.empty() && m.back().payload == "offline" && m.back().retained;
        },
        10s))
        << relay.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayEnding,
                         ::testing::Values(ending_case{"sigkill_last_will", SIGKILL, 128 + SIGKILL},
                                           ending_case{"sigterm_clean_exit", SIGTERM, 0},
                                           ending_case{"sigint_clean_exit", SIGINT, 0}),
                         testsupport::CaseName{});

struct credentials_case {
    const char* what;
    const char* version;
    const char* broker_password;
    const char* webcfg_password;
    int exit_status;  // -1: keeps running
    const char* says;
};

class RelayCredentials : public ::testing::TestWithParam<credentials_case> {};

TEST_P(RelayCredentials, RefusedCredentialsEndWithAClearErrorAndStatus) {
    const auto& c = GetParam();
    mosquitto_broker broker(std::string("broker-") + c.what,
                            {false, {{"fleet", "broker-pw-9"}}, {}});
    ASSERT_TRUE(broker.start());
    relay_process relay(
        std::string("relay-") + c.what,
        {"--broker", broker.address(), "--device-id", "dev-creds", "--mqtt-version", c.version,
         "--user", kAlice.name, "--password-file", secret_file("webcfg.pw", c.webcfg_password),
         "--broker-user", "fleet", "--broker-password-file",
         secret_file("broker.pw", c.broker_password), "--metrics", "127.0.0.1:0"});
    relay.start();
    if (c.exit_status < 0) {
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return relay.metric("webcfg_relay_broker_up") == 1; }, 10s))
            << relay.log();
        EXPECT_EQ(relay.stop(SIGTERM), 0);
    } else {
        EXPECT_EQ(relay.wait(15s), c.exit_status) << relay.log();
    }
    const std::string log = relay.log();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    // No secret is ever written out.
    for (const char* secret : {c.broker_password, c.webcfg_password, "broker-pw-9"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayCredentials,
    ::testing::Values(credentials_case{"right_passwords", "3.1.1", "broker-pw-9", "alice-pw-1", -1,
                                       "connected as"},
                      credentials_case{"wrong_broker_password_mqtt311", "3.1.1", "wrong-b",
                                       "alice-pw-1", 3, "the broker refused the connection"},
                      credentials_case{"wrong_broker_password_mqtt5", "5", "wrong-b", "alice-pw-1",
                                       3, "the broker refused the connection"},
                      credentials_case{"wrong_webconfigd_password", "3.1.1", "broker-pw-9",
                                       "wrong-w", 4,
                                       "webconfigd refused the login of user 'alice'"}),
    testsupport::CaseName{});

}  // namespace

namespace {

// A certificate authority, and a key and certificate it signed, made with
// the openssl command in `dir`.
bool make_certificate(const std::string& dir, const std::string& ca, const std::string& name,
                      const std::string& san) {
    const auto run = [](std::vector<std::string> args) {
        return testsupport::wait_exit(
                   testsupport::spawn(OPENSSL_BIN, args, testsupport::root() + "/openssl.log"),
                   30s) == 0;
    };
    const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr";
    std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
    return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + name}) &&
           run({"x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".crt", "-CAkey",
                dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out",
                dir + "/" + name + ".crt", "-extfile", dir + "/" + name + ".ext"});
}

bool make_ca(const std::string& dir, const std::string& name) {
    return testsupport::wait_exit(
               testsupport::spawn(
                   OPENSSL_BIN,
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                    dir + "/" + name + ".crt", "-days", "2", "-subj", "/CN=" + name},
                   testsupport::root() + "/openssl.log"),
               30s) == 0;
}

TEST(Relay, TlsWithAClientCertificateAndOnlyTheRightAuthority) {
    const std::string dir = testsupport::root() + "/tls";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(make_ca(dir, "ca") && make_ca(dir, "other-ca") &&
                make_certificate(dir, "ca", "broker", "IP:127.0.0.1") &&
                make_certificate(dir, "ca", "relay", "DNS:relay"))
        << testsupport::read_file(testsupport::root() + "/openssl.log");
    mosquitto_broker broker(
        "broker-tls", {false, {}, {dir + "/ca.crt", dir + "/broker.crt", dir + "/broker.key"}});
    ASSERT_TRUE(broker.start());
    struct tls_case {
        const char* what;
        std::string ca;
        bool connects;
    } cases[] = {{"the broker's authority", dir + "/ca.crt", true},
                 {"another authority", dir + "/other-ca.crt", false}};
    for (const auto& c : cases) {
        relay_process relay(std::string("relay-tls-") + (c.connects ? "ok" : "refused"),
                            relay_args(broker, "dev-tls",
                                       {"--tls-ca", c.ca, "--tls-cert", dir + "/relay.crt",
                                        "--tls-key", dir + "/relay.key"}));
        relay.start();
        if (c.connects) {
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return relay.metric("webcfg_relay_broker_up") == 1; }, 10s))
                << c.what << "\n"
                << relay.log();
        } else {
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return relay.log().find("trying again") != std::string::npos; }, 10s))
                << c.what << "\n"
                << relay.log();
            EXPECT_EQ(relay.metric("webcfg_relay_broker_connects_total"), 0) << c.what;
        }
        EXPECT_EQ(relay.stop(SIGTERM), 0) << c.what;
    }
}

}  // namespace
