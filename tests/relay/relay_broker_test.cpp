// webcfg-relay against a real Mosquitto broker and the real device
// (mgrapi-sim, webconfigd with the plug-in), driven through their sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "alarm_names.h"
#include "broker_fixture.h"
#include "client.h"
#include "fake_daemon.h"
#include "publish_client.h"
#include "relay_process.h"
#include "relayed.h"
#include "shared_device.h"

using namespace e2e;
using namespace relaytest;

namespace {

int64_t testsupport_wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

// The test's own number inside a relayed event.
int seq_of(const mqtt_watch::message& m) {
    const json j = json::parse(unwrap(m).text, nullptr, false);
    return j.value("/info/0/data/seq"_json_pointer, -1);
}

// The event texts seen on `topic`, unwrapped.
bool has_event(const mqtt_watch& w, const std::string& topic, const std::string& text) {
    for (const auto& m : w.messages())
        if (m.topic == topic && unwrap(m).text == text) return true;
    return false;
}
bool wait_event(const mqtt_watch& w, const std::string& topic, const std::string& text,
                std::chrono::milliseconds timeout = 10s) {
    return testsupport::wait_until([&] { return has_event(w, topic, text); }, timeout);
}

struct protocol_case {
    const char* what;
    const char* version;
};

class RelayProtocol : public ::testing::TestWithParam<protocol_case> {};

TEST_P(RelayProtocol, EventsFromEverySourceArriveByteForByteOnTheirTypesTopic) {
    mosquitto_broker broker("broker-sources");
    ASSERT_TRUE(broker.start());
    const bool v5 = std::string(GetParam().version) == "5";
    mqtt_watch watch(broker.port(), "devices/#", "", true, v5 ? 5 : 4);
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    const std::string device = std::string("dev-") + GetParam().what;
    const int64_t started = testsupport_wall_ms();
    relay_process relay("relay-" + device,
                        relay_args(broker, device,
                                   {"--mqtt-version", GetParam().version, "--console-url",
                                    "http://127.0.0.1:8080/", "--stats"}));
    relay.start();
    ASSERT_TRUE(wait_state(watch, status_of(device), "online")) << relay.log();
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
        EXPECT_TRUE(wait_event(watch, s.topic, s.payload)) << s.what << "\n" << relay.log();
    }
    // The periodic events of the pollers are relayed too, on their string type.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return !watch.last(events + "ALARM_WEB_IS_CONFIGURATION_CHANGED").empty(); }, 5s));
    // A clean stop says offline and ends with status 0: everything delivered.
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
    const auto status = statuses(watch, status_of(device));
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().value("state", ""), "offline");
    // Every event in its envelope (user properties on MQTT 5, JSON on
    // 3.1.1): one session, numbers 1, 2, 3, ... in order without a gap, and
    // the device's time of each.
    uint64_t session = 0, next = 1;
    int64_t last_time = started;
    for (const auto& m : watch.messages()) {
        if (m.topic.compare(0, events.size(), events) != 0) continue;
        const relayed r = unwrap(m);
        ASSERT_TRUE(r.ok) << m.payload;
        EXPECT_EQ(v5, !m.properties.empty()) << "MQTT 5 carries the envelope in properties";
        if (session == 0) session = r.session;
        EXPECT_EQ(r.session, session);
        EXPECT_EQ(r.seq, next++) << m.payload;
        EXPECT_GE(r.time_ms, last_time);
        EXPECT_LE(r.time_ms, testsupport_wall_ms());
        last_time = r.time_ms;
    }
    EXPECT_GT(next, std::size(sources));
    EXPECT_EQ(status.back().value("session", 0ull), session);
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
    EXPECT_NE(
        log.find("events received, " + std::to_string(received) + " delivered, 0 not delivered"),
        std::string::npos)
        << log;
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
    mosquitto_broker broker("broker-" + device, {true, {}, {}, ""});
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
    ASSERT_TRUE(relay.wait_up(10s)) << relay.log();
    // Without the management service the pollers send nothing, so the
    // stream is all the relay receives.
    const sim_paused no_pollers;
    ASSERT_TRUE(
        testsupport::wait_until([&] { return relay.metric("webcfg_relay_queue_events") == 0; }));
    const double received_before = relay.metric("webcfg_relay_events_received_total");

    const int stop_at = total * 3 / 10, restart_at = total * 7 / 10;
    for (int n = 0; n < total; ++n) {
        if (n == stop_at) broker.stop();
        if (n == restart_at) {
            ASSERT_TRUE(broker.start());
        }
        const auto published = publish::publish_alarm(seq_event(n));
        ASSERT_TRUE(published.ok) << n << ": " << published.error;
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
                if (!seen.insert(seq_of(m)).second) ++duplicates;
            // Oldest dropped first: the newest event arrives whatever was
            // dropped, and with it everything before it that will come.
            return seen.count(total - 1) == 1 && static_cast<int>(seen.size()) >= total - dropped;
        },
        30s))
        << seen.size() << " of " << total << " with " << dropped << " dropped";
    // An event the broker had taken, unacknowledged, when it stopped goes
    // back to the relay's queue as unsent, where the bound may drop it; the
    // broker still delivers its own copy after the restart. So the drops
    // are the most that can be missing, not always exactly what is.
    EXPECT_LE(static_cast<int>(seen.size()), total);
    if (GetParam().expect_drops) {
        EXPECT_GT(dropped, 0);
        EXPECT_NE(relay.log().find("dropped the"), std::string::npos) << relay.log();
    } else {
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(static_cast<int>(seen.size()), total);
    }
    RecordProperty("duplicates", duplicates);
    // What a consumer sees by the envelope alone: a resent event keeps its
    // number, and the gaps in the numbers are exactly the events missing.
    std::map<uint64_t, int> test_seq_of;  // relay seq -> the test's number
    accounting acc;
    uint64_t first = 0;
    for (const auto& m : watch.messages()) {
        const relayed r = unwrap(m);
        ASSERT_TRUE(r.ok) << m.payload;
        const auto [it, fresh] = test_seq_of.emplace(r.seq, seq_of(m));
        EXPECT_EQ(it->second, seq_of(m)) << "seq " << r.seq << " names two events";
        if (first == 0 || r.seq < first) first = r.seq;
        acc.add(r.seq);
    }
    EXPECT_EQ(acc.duplicates, static_cast<uint64_t>(duplicates));
    const uint64_t gaps = acc.highest - first + 1 - acc.seen.size();
    EXPECT_EQ(gaps, static_cast<uint64_t>(total) - seen.size());
    EXPECT_LE(gaps, static_cast<uint64_t>(dropped));
    // The exit line and status name the drops.
    EXPECT_EQ(relay.stop(SIGTERM), GetParam().expect_drops ? 5 : 0) << relay.log();
    EXPECT_NE(relay.log().find(std::to_string(dropped) + " dropped from the full queue"),
              std::string::npos)
        << relay.log();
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
    ASSERT_TRUE(relay.wait_up(10s)) << relay.log();
    const double before = relay.metric("webcfg_relay_events_received_total");
    constexpr int kEvents = 2000;
    broker.pause();
    for (int n = 0; n < kEvents; ++n) {
        const auto published = publish::publish_alarm(seq_event(n));
        ASSERT_TRUE(published.ok) << n << ": " << published.error;
    }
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
            for (const auto& m : watch.messages()) seen.insert(seq_of(m));
            return static_cast<int>(seen.size()) == kEvents;
        },
        20s))
        << seen.size() << " of " << kEvents << "\n"
        << relay.log();
    EXPECT_EQ(relay.metric("webcfg_relay_events_dropped_total"), 0);
    EXPECT_EQ(relay.stop(SIGTERM), 0);
}

// webconfigd away for a while: the status says degraded meanwhile, the
// relay is subscribed again within about a second of webconfigd being back
// (not after a back-off grown in the meantime), and says how long it was.
TEST(Relay, ResumesWithinASecondAfterWebconfigdRestartsAndReportsTheOutage) {
    mosquitto_broker broker("broker-restart");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/dev-restart/#");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay("relay-restart", relay_args(broker, "dev-restart"));
    relay.start();
    ASSERT_TRUE(testsupport::wait_until([&] {
        return relay.metric("webcfg_relay_webconfigd_up") == 1;
    })) << relay.log();
    ASSERT_TRUE(wait_state(watch, status_of("dev-restart"), "online")) << relay.log();
    EXPECT_EQ(g_device->stop_host(), 0);
    ASSERT_TRUE(wait_state(watch, status_of("dev-restart"), "degraded")) << relay.log();
    const auto degraded = statuses(watch, status_of("dev-restart")).back();
    EXPECT_NE(degraded.value("reason", "").find("webconfigd"), std::string::npos) << degraded;
    // The outage: long enough for a back-off doubling from 0.5 s to have
    // grown to 8 s.
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(g_device->start_host());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return relay.metric("webcfg_relay_webconfigd_logins_total") == 2; }, 20s))
        << relay.log();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 3s) << relay.log();
    EXPECT_TRUE(wait_state(watch, status_of("dev-restart"), "online")) << relay.log();
    const std::string text = "{\"info\":[],\"name\":\"AFTER_RESTART\",\"type\":7}";
    ASSERT_TRUE(publish::publish_alarm(text).ok);
    EXPECT_TRUE(wait_event(watch, "devices/dev-restart/events/7", text)) << relay.log();
    EXPECT_EQ(relay.metric("webcfg_relay_webconfigd_outages_total"), 1);
    EXPECT_GE(relay.metric("webcfg_relay_webconfigd_outage_seconds_total"), 8);
    EXPECT_NE(relay.log().find("webconfigd: back after"), std::string::npos) << relay.log();
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
}

struct ending_case {
    const char* what;
    int signal;
    int exit_status;  // 128+signal when killed
    const char* state;
};

class RelayEnding : public ::testing::TestWithParam<ending_case> {};

TEST_P(RelayEnding, StatusTurnsOfflineOrLostRetained) {
    mosquitto_broker broker(std::string("broker-") + GetParam().what);
    ASSERT_TRUE(broker.start());
    const std::string device = std::string("dev-") + GetParam().what;
    relay_process relay("relay-" + device, relay_args(broker, device));
    uint64_t session = 0;
    {
        mqtt_watch watch(broker.port(), status_of(device));
        ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
        relay.start();
        ASSERT_TRUE(wait_state(watch, status_of(device), "online")) << relay.log();
        session = statuses(watch, status_of(device)).back().value("session", 0ull);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.stop(GetParam().signal), GetParam().exit_status);
    if (GetParam().signal != SIGKILL) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "flush within 2 s";
    }
    // A subscriber that comes later gets the retained status of that session.
    mqtt_watch later(broker.port(), status_of(device));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            const auto m = later.messages();
            return !m.empty() && m.back().retained &&
                   last_state(later, status_of(device)) == GetParam().state;
        },
        10s))
        << relay.log();
    EXPECT_EQ(statuses(later, status_of(device)).back().value("session", 0ull), session);
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayEnding,
                         ::testing::Values(ending_case{"sigkill_last_will", SIGKILL, 128 + SIGKILL,
                                                       "lost"},
                                           ending_case{"sigterm_clean_exit", SIGTERM, 0, "offline"},
                                           ending_case{"sigint_clean_exit", SIGINT, 0, "offline"}),
                         testsupport::CaseName{});

// Broker with persistence killed, the relay killed while the broker is
// down, the broker back: the retained status still says online (nobody
// published the will), but its heartbeat stops at the time of the kill, so
// a consumer can tell it is stale. A live relay's heartbeat moves on.
TEST(Relay, APresenceLeftBehindByADeadRelayShowsAsStaleByItsHeartbeat) {
    mosquitto_broker broker("broker-stale", {true, {}, {}, "", 1});
    ASSERT_TRUE(broker.start());
    relay_process relay("relay-stale", relay_args(broker, "dev-stale", {"--heartbeat", "1"}));
    relay.start();
    {
        mqtt_watch watch(broker.port(), status_of("dev-stale"));
        ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
        ASSERT_TRUE(wait_state(watch, status_of("dev-stale"), "online")) << relay.log();
        // Heartbeats come and move on.
        const auto online = [&] {
            std::vector<json> out;
            for (const auto& j : statuses(watch, status_of("dev-stale")))
                if (j.value("state", "") == "online") out.push_back(j);
            return out;
        };
        ASSERT_TRUE(testsupport::wait_until([&] { return online().size() >= 3; }, 10s));
        const auto all = online();
        EXPECT_GT(all.back()["heartbeat"].get<int64_t>(), all.front()["heartbeat"].get<int64_t>());
        EXPECT_EQ(all.back()["since"], all.front()["since"]) << "one state, heartbeats only";
        EXPECT_EQ(all.back()["heartbeat_s"], 1);
    }
    // Saved within a second; killed, so no will goes out.
    std::this_thread::sleep_for(1500ms);
    broker.kill_now();
    const int64_t killed_at = testsupport_wall_ms();
    relay.stop(SIGKILL);
    ASSERT_TRUE(broker.start());
    mqtt_watch later(broker.port(), status_of("dev-stale"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !statuses(later, status_of("dev-stale")).empty(); }, 10s));
    const auto left = statuses(later, status_of("dev-stale")).back();
    EXPECT_EQ(left.value("state", ""), "online");
    EXPECT_LE(left["heartbeat"].get<int64_t>(), killed_at);
}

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
                            {false, {{"fleet", "broker-pw-9"}}, {}, ""});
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
        "broker-tls", {false, {}, {dir + "/ca.crt", dir + "/broker.crt", dir + "/broker.key"}, ""});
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

namespace {

// A broker without persistence forgets every retained status when it
// restarts: a live relay announces itself again on reconnecting, so its
// device does not vanish from the fleet.
TEST(Relay, TheStatusIsPublishedAgainOnEveryBrokerReconnect) {
    mosquitto_broker broker("broker-forgets");
    ASSERT_TRUE(broker.start());
    relay_process relay("relay-forgets", relay_args(broker, "dev-forgets",
                                                    {"--console-url", "http://127.0.0.1:1/"}));
    relay.start();
    ASSERT_TRUE(relay.wait_up()) << relay.log();
    broker.stop();
    ASSERT_TRUE(broker.start());  // the same port, nothing retained
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return relay.metric("webcfg_relay_broker_connects_total") == 2; }, 20s))
        << relay.log();
    mqtt_watch later(broker.port(), "devices/dev-forgets/#");
    ASSERT_TRUE(wait_state(later, status_of("dev-forgets"), "online")) << relay.log();
    EXPECT_TRUE(later.wait_for("devices/dev-forgets/console", "http://127.0.0.1:1/"));
    // The status and console link are retained; events (a poller's answer
    // may come meanwhile) are live.
    for (const auto& m : later.messages()) {
        if (m.topic.find("/events/") == std::string::npos) {
            EXPECT_TRUE(m.retained) << m.topic;
        }
    }
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
}

// Nothing to relay, nothing to do: the relay sleeps on its sockets, with no
// loop that looks around every so often (the heartbeat and keep-alive
// come every 15 s or more by default).
TEST(Relay, AnIdleRelayIsNotWokenUp) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's own thread wakes the process ten times a second";
#endif
#endif
    mosquitto_broker broker("broker-idle");
    ASSERT_TRUE(broker.start());
    relay_process relay("relay-idle", relay_args(broker, "dev-idle"));
    relay.start();
    ASSERT_TRUE(relay.wait_up(10s)) << relay.log();
    const sim_paused no_pollers;  // no poller events
    ASSERT_TRUE(
        testsupport::wait_until([&] { return relay.metric("webcfg_relay_queue_events") == 0; }));
    const long before = relay.wakeups();
    std::this_thread::sleep_for(3s);  // the idle time looked at
    const long woken = relay.wakeups() - before;
    // The metrics scrape above woke it a few times; nothing else may.
    EXPECT_LE(woken, 3) << "woken " << woken << " times in 3 s while idle";
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
}

// Two relays of one user started at the same moment (two devices' relays
// after a restart): both log in. Each start writes the password file the
// relays read, so a start must never let the other relay read it half
// written (it would log in with an empty password and be refused).
TEST(Relay, TwoRelaysOfOneUserStartedTogetherBothLogIn) {
    mosquitto_broker broker("broker-together");
    ASSERT_TRUE(broker.start());
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        std::vector<std::unique_ptr<relay_process>> relays;
        for (int i = 0; i < 2; ++i) {
            relays.push_back(std::make_unique<relay_process>(
                "relay-together-" + std::to_string(i),
                relay_args(broker, "dev-together-" + std::to_string(i))));
            relays.back()->start();
        }
        for (auto& r : relays) {
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    return r->metric("webcfg_relay_webconfigd_logins_total") >= 1 ||
                           r->log().find("refused the login") != std::string::npos;
                },
                20s))
                << r->log();
            EXPECT_EQ(r->log().find("refused the login"), std::string::npos) << r->log();
        }
        for (auto& r : relays) r->stop(SIGKILL);
    }
}

// A steady trickle of events wakes the relay once per event: the broker's
// acknowledgement of one is read when the next comes, and that of the
// last one a moment later without anything else to wake it.
TEST(Relay, PacedEventsWakeTheRelayOncePerEvent) {
    mosquitto_broker broker("broker-paced");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/dev-paced/events/#");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay("relay-paced", relay_args(broker, "dev-paced"));
    relay.start();
    ASSERT_TRUE(relay.wait_up(10s)) << relay.log();
    const sim_paused no_pollers;  // no poller events
    ASSERT_TRUE(
        testsupport::wait_until([&] { return relay.metric("webcfg_relay_queue_events") == 0; }));
    const double acknowledged = relay.metric("webcfg_relay_events_acknowledged_total");
    const size_t seen = watch.messages().size();
    constexpr int kEvents = 20;
    // The metrics endpoint has a thread of its own: the loop thread's
    // wakeups are the events' and the broker's.
    const long before = relay.loop_wakeups();
    for (int n = 0; n < kEvents; ++n) {
        ASSERT_TRUE(publish::publish_alarm(seq_event(n)).ok) << n;
        std::this_thread::sleep_for(50ms);  // the trickle's pace
    }
    EXPECT_TRUE(testsupport::wait_until([&] {
        return relay.metric("webcfg_relay_events_acknowledged_total") == acknowledged + kEvents;
    })) << relay.log();
    const long woken = relay.loop_wakeups() - before;
    // Reading each acknowledgement as it comes would be two per event.
    EXPECT_LE(woken, kEvents * 3 / 2) << "woken " << woken << " times for " << kEvents << " events";
    EXPECT_TRUE(testsupport::wait_until([&] { return watch.messages().size() >= seen + kEvents; }));
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
}

// A restart is a new session: its numbers start at 1 again, and the
// session number (kept in the state file) is higher than the last one.
TEST(Relay, EveryStartIsANewSessionNumberedFromOne) {
    mosquitto_broker broker("broker-sessions");
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/dev-sessions/events/7");
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    const std::string state = testsupport::root() + "/sessions/relay.state";
    std::filesystem::remove_all(testsupport::root() + "/sessions");
    std::vector<relayed> firsts;
    for (int run = 0; run < 2; ++run) {
        relay_process relay("relay-sessions-" + std::to_string(run),
                            relay_args(broker, "dev-sessions", {"--state-file", state}));
        relay.start();
        ASSERT_TRUE(relay.wait_up(10s)) << relay.log();
        const size_t before = watch.messages().size();
        ASSERT_TRUE(publish::publish_alarm(seq_event(run)).ok);
        ASSERT_TRUE(testsupport::wait_until([&] { return watch.messages().size() > before; }));
        firsts.push_back(unwrap(watch.messages().back()));
        EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
    }
    ASSERT_TRUE(firsts[0].ok && firsts[1].ok);
    EXPECT_EQ(firsts[1].session, firsts[0].session + 1);
    EXPECT_EQ(testsupport::read_file(state), "session=" + std::to_string(firsts[1].session) + "\n");
    // A state file that cannot be read as one is a start-up failure, not a
    // silent session 1 (which would look like an old session to consumers).
    std::ofstream(state, std::ios::trunc) << "garbage";
    relay_process bad("relay-sessions-bad",
                      relay_args(broker, "dev-sessions", {"--state-file", state}));
    bad.start();
    EXPECT_EQ(bad.wait(10s), 1);
    EXPECT_NE(bad.log().find("is not one 'session=N' line"), std::string::npos) << bad.log();
}

// Two relays on one state file would take session numbers from it in turn:
// the second one is turned away at start, naming the file and the first
// one's pid, and once the first has stopped a relay takes the next number.
TEST(Relay, ASecondRelayOnOneStateFileIsRefusedAtStart) {
    mosquitto_broker broker("broker-state-lock");
    ASSERT_TRUE(broker.start());
    const std::string dir = testsupport::root() + "/state-lock";
    std::filesystem::remove_all(dir);
    const std::string state = dir + "/relay.state";
    const auto args = relay_args(broker, "dev-state-lock", {"--state-file", state});
    relay_process first("relay-state-lock-1", args);
    first.start();
    ASSERT_TRUE(first.wait_up(10s)) << first.log();
    relay_process second("relay-state-lock-2", args);
    second.start();
    EXPECT_EQ(second.wait(10s), 1) << second.log();
    const std::string log = second.log();
    EXPECT_NE(log.find("the state file " + state + " is in use by another relay (pid "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(state + ".lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("relaying"), std::string::npos) << "it went on:\n" << log;
    EXPECT_EQ(testsupport::read_file(state), "session=1\n") << "the refused relay took a number";
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    relay_process third("relay-state-lock-3", args);
    third.start();
    ASSERT_TRUE(third.wait_up(10s)) << third.log();
    EXPECT_NE(third.log().find("(session 2)"), std::string::npos) << third.log();
    EXPECT_EQ(third.stop(SIGTERM), 0) << third.log();
}

// A password file without a password is a start-up failure that names the
// file, before anything is tried with an empty password.
struct empty_secret_case {
    const char* what;
    const char* option;
    const char* content;
    const char* says;
};

class RelayEmptySecret : public ::testing::TestWithParam<empty_secret_case> {};

TEST_P(RelayEmptySecret, IsAStartUpErrorNamingTheFile) {
    const auto& c = GetParam();
    mosquitto_broker broker(std::string("broker-secret-") + c.what);
    ASSERT_TRUE(broker.start());
    const std::string file = testsupport::root() + "/" + c.what + ".pw";
    std::ofstream(file, std::ios::trunc) << c.content;
    relay_process relay(std::string("relay-secret-") + c.what,
                        relay_args(broker, "dev-secret", {c.option, file}));
    relay.start();
    EXPECT_EQ(relay.wait(10s), 1) << relay.log();
    const std::string log = relay.log();
    EXPECT_NE(log.find(std::string("(") + c.option + ") " + file + " holds no password: " + c.says),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("logged in"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, RelayEmptySecret,
                         ::testing::Values(empty_secret_case{"webcfg_empty", "--password-file", "",
                                                             "its first line is empty"},
                                           empty_secret_case{"webcfg_newline", "--password-file",
                                                             "\n", "its first line is empty"},
                                           empty_secret_case{"broker_blank",
                                                             "--broker-password-file", " \r\n",
                                                             "its first line is white space only"}),
                         testsupport::CaseName{});

// A webconfigd that sends a text without end: the relay drops the
// connection at the limit of one text, says so, and connects again as for
// any lost connection.
TEST(Relay, ATextWithoutEndFromWebconfigdIsALostConnection) {
    mosquitto_broker broker("broker-endless");
    ASSERT_TRUE(broker.start());
    fakedaemon::fake_daemon daemon("relay-endless", fakedaemon::fake_daemon::endless_text);
    ASSERT_TRUE(daemon.listening());
    relay_process relay("relay-endless",
                        relay_args(broker, "dev-endless", {"--socket", daemon.path()}));
    relay.start();
    EXPECT_TRUE(testsupport::wait_until([&] { return daemon.connections() >= 2; }, 20s))
        << relay.log();
    EXPECT_LT(daemon.first_sent(), webcfg::kMaxText + (size_t{8} << 20));
    const std::string log = relay.log();
    EXPECT_NE(log.find("webconfigd: webconfigd sent a text longer than " +
                       std::to_string(webcfg::kMaxText) + " bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
}

// One broker user per device, and a pattern access list: a relay can write
// only under its own user's name. On MQTT 5 a refused status ends the relay
// (exit 3: its broker user does not own the device's topics), and refused
// events are counted and logged with their reason code and make the exit
// status 5. On 3.1.1 the broker cannot say no; this one drops the
// connection instead, which the relay reports and backs off from, and the
// events it could not deliver make the exit status 5.
enum class outcome { delivered, status_refused, events_refused, dropped_silently };

struct identity_case {
    const char* what;
    const char* version;
    const char* device;  // the relay's --device-id; its broker user is dev-a
    const char* acl;     // after the viewer's lines
    outcome expect;
    const char* says;
};

class RelayIdentity : public ::testing::TestWithParam<identity_case> {};

// Every device's user writes under its own name only.
constexpr char kPerDevice[] = "pattern readwrite devices/%u/#\n";

TEST_P(RelayIdentity, ARelayWritesOnlyUnderItsOwnDevicesTopics) {
    const auto& c = GetParam();
    mosquitto_broker broker(std::string("broker-id-") + c.what,
                            {false,
                             {{"dev-a", "pw-a"}, {"dev-b", "pw-b"}, {"viewer", "pw-v"}},
                             {},
                             std::string("user viewer\ntopic read devices/#\n") + c.acl});
    ASSERT_TRUE(broker.start());
    mqtt_watch watch(broker.port(), "devices/#", "", true, 4, {"viewer", "pw-v"});
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed());
    relay_process relay(std::string("relay-id-") + c.what,
                        relay_args(broker, c.device,
                                   {"--mqtt-version", c.version, "--broker-user", "dev-a",
                                    "--broker-password-file", secret_file("dev-a.pw", "pw-a")}));
    relay.start();
    const std::string events = "devices/" + std::string(c.device) + "/events/";
    const auto says = [&] { return relay.log().find(c.says) != std::string::npos; };
    if (c.expect == outcome::status_refused) {
        EXPECT_EQ(relay.wait(15s), 3) << relay.log();
    } else {
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return relay.metric("webcfg_relay_webconfigd_up") == 1; }, 10s))
            << relay.log();
        const double before = relay.metric("webcfg_relay_events_received_total");
        constexpr int kEvents = 3;
        for (int n = 0; n < kEvents; ++n) ASSERT_TRUE(publish::publish_alarm(seq_event(n)).ok);
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return relay.metric("webcfg_relay_events_received_total") >= before + kEvents; },
            10s));
        if (c.expect == outcome::delivered) {
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    int n = 0;
                    for (const auto& m : watch.messages()) n += m.topic == events + "7";
                    return n >= kEvents;
                },
                10s));
            EXPECT_EQ(relay.stop(SIGTERM), 0) << relay.log();
        } else {
            EXPECT_TRUE(testsupport::wait_until(says, 20s)) << relay.log();
            if (c.expect == outcome::events_refused) {
                EXPECT_GE(relay.metric("webcfg_relay_events_rejected_total"), 1);
            } else {
                EXPECT_EQ(relay.metric("webcfg_relay_events_rejected_total"), 0)
                    << "MQTT 3.1.1 has no refusal to count";
            }
            EXPECT_EQ(relay.stop(SIGTERM), 5) << relay.log();
        }
    }
    EXPECT_TRUE(says()) << relay.log();
    if (c.expect != outcome::delivered) {
        for (const auto& m : watch.messages()) EXPECT_NE(m.topic.rfind(events, 0), 0u) << m.topic;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayIdentity,
    ::testing::Values(
        identity_case{"own_topics_mqtt5", "5", "dev-a", kPerDevice, outcome::delivered,
                      "0 not delivered"},
        identity_case{"own_topics_mqtt311", "3.1.1", "dev-a", kPerDevice, outcome::delivered,
                      "0 not delivered"},
        identity_case{"another_device_mqtt5", "5", "dev-b", kPerDevice, outcome::status_refused,
                      "the broker refused the status on devices/dev-b/status: reason 135"},
        identity_case{"another_device_mqtt311", "3.1.1", "dev-b", kPerDevice,
                      outcome::dropped_silently, "connections in a row right after accepting"},
        identity_case{"events_refused_mqtt5", "5", "dev-a",
                      "user dev-a\ntopic write devices/dev-a/status\n"
                      "topic write devices/dev-a/console\n",
                      outcome::events_refused, "with reason 135 (Not authorized)"}),
    testsupport::CaseName{});

// Two relays under one client id (two devices with one host name): the
// broker throws out one whenever the other connects. Each relay says so and
// backs off exponentially, so they do not fight every half second for good.
struct takeover_case {
    const char* what;
    const char* version;
};

class RelayTakeover : public ::testing::TestWithParam<takeover_case> {};

TEST_P(RelayTakeover, AClientIdCollisionIsNamedAndBackedOff) {
    mosquitto_broker broker(std::string("broker-takeover-") + GetParam().what);
    ASSERT_TRUE(broker.start());
    const std::string device = std::string("dev-twin-") + GetParam().what;
    std::vector<std::unique_ptr<relay_process>> twins;
    for (int i = 0; i < 2; ++i) {
        twins.push_back(std::make_unique<relay_process>(
            "relay-twin-" + std::string(GetParam().what) + std::to_string(i),
            relay_args(broker, device,
                       {"--mqtt-version", GetParam().version, "--state-file",
                        testsupport::root() + "/twin" + std::to_string(i) + ".state"})));
        twins.back()->start();
        // One login at a time: two at once are not what this is about.
        ASSERT_TRUE(testsupport::wait_until([&] {
            return twins.back()->metric("webcfg_relay_webconfigd_logins_total") >= 1;
        })) << twins.back()->log();
    }
    const auto connects = [&] {
        double n = 0;
        for (auto& t : twins) n += std::max(0.0, t->metric("webcfg_relay_broker_connects_total"));
        return n;
    };
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (auto& t : twins)
                if (t->log().find("client id '" + std::string("webcfg-relay-") + device) ==
                    std::string::npos)
                    return false;
            return true;
        },
        30s))
        << twins[0]->log() << twins[1]->log();
    // From here on the fight slows down: over the next 10 s far fewer
    // connections than one every half second per relay (40).
    const double at = connects();
    std::this_thread::sleep_for(10s);
    EXPECT_LE(connects() - at, 10) << twins[0]->log() << twins[1]->log();
    double takeovers = 0;
    for (auto& t : twins) takeovers += t->metric("webcfg_relay_client_id_takeovers_total");
    EXPECT_GT(takeovers, 0);
    for (auto& t : twins) t->stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Versions, RelayTakeover,
                         ::testing::Values(takeover_case{"mqtt5", "5"},
                                           takeover_case{"mqtt311", "3.1.1"}),
                         testsupport::CaseName{});

}  // namespace
