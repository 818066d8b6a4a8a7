// The relay's logic without I/O: its queue, back-off, topics, settings and
// figures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backoff.h"
#include "envelope.h"
#include "event_queue.h"
#include "presence.h"
#include "relay_options.h"
#include "relay_state.h"
#include "relay_stats.h"
#include "test_support.h"
#include "topics.h"

namespace {

using relay::event_queue;

std::vector<uint64_t> take_all(event_queue& q) {
    std::vector<uint64_t> out;
    while (const auto* e = q.take_next()) out.push_back(e->seq);
    return out;
}

TEST(RelayQueue, KeepsEventsUntilAcknowledgedAndResendsAfterALostConnection) {
    event_queue q(100, 1 << 20);
    for (int i = 0; i < 5; ++i) q.push("t", "event-" + std::to_string(i));
    EXPECT_EQ(take_all(q), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(q.in_flight(), 5u);
    // Acknowledgements out of order: 2 and 4 are done, 1, 3, 5 still held.
    EXPECT_TRUE(q.acknowledge(2));
    EXPECT_TRUE(q.acknowledge(4));
    EXPECT_FALSE(q.acknowledge(4)) << "twice";
    EXPECT_FALSE(q.acknowledge(99)) << "never queued";
    EXPECT_EQ(q.size(), 3u);
    q.requeue_unsent();
    EXPECT_EQ(q.in_flight(), 0u);
    const auto* e = q.take_next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->payload, "event-0");
    EXPECT_EQ(take_all(q), (std::vector<uint64_t>{3, 5}));
    // An acknowledgement from the old connection of an event sent again
    // still settles it once.
    EXPECT_TRUE(q.acknowledge(1));
    EXPECT_TRUE(q.acknowledge(3));
    EXPECT_TRUE(q.acknowledge(5));
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.dropped(), 0u);
}

struct bound_case {
    const char* what;
    size_t max_events, max_bytes;
    int pushed, sent_before_overflow;
    std::vector<uint64_t> kept;  // seqs left unsent, oldest first
    uint64_t dropped;
};

class RelayQueueBound : public ::testing::TestWithParam<bound_case> {};

// Payloads of 10 bytes on topic "t": 11 bytes each.
TEST_P(RelayQueueBound, DropsTheOldestUnsentPastTheBound) {
    const auto& c = GetParam();
    event_queue q(c.max_events, c.max_bytes);
    uint64_t dropped = 0;
    for (int i = 0; i < c.pushed; ++i) {
        dropped += q.push("t", "0123456789");
        if (i + 1 == c.sent_before_overflow) take_all(q);
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(q.dropped(), c.dropped);
    EXPECT_EQ(take_all(q), c.kept);
    EXPECT_EQ(q.bytes(), 11u * q.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayQueueBound,
    ::testing::Values(bound_case{"within_the_bound", 5, 1000, 5, 0, {1, 2, 3, 4, 5}, 0},
                      bound_case{"count_bound", 3, 1000, 6, 0, {4, 5, 6}, 3},
                      bound_case{"byte_bound", 100, 33, 5, 0, {3, 4, 5}, 2},
                      // Two sent (in flight) are never dropped: the bound of 3 keeps them
                      // and drops the oldest of the unsent.
                      bound_case{"in_flight_kept", 3, 1000, 6, 2, {6}, 3},
                      bound_case{"one_event_larger_than_the_bound", 10, 5, 1, 0, {}, 1}),
    testsupport::CaseName{});

TEST(RelayBackoff, GrowsWithJitterWithinItsLimitsAndResets) {
    relay::backoff a(1), b(2);
    std::vector<long> waits_a, waits_b;
    for (int i = 0; i < 12; ++i) {
        waits_a.push_back(static_cast<long>(a.next().count()));
        waits_b.push_back(static_cast<long>(b.next().count()));
    }
    for (const long w : waits_a) {
        EXPECT_GE(w, 500);
        EXPECT_LE(w, 30000);
    }
    EXPECT_LE(waits_a[0], 600);
    EXPECT_GE(waits_a[3], 3200) << "0.5 s doubled three times, less 20 %";
    EXPECT_GE(waits_a.back(), 24000) << "at the cap";
    EXPECT_NE(waits_a, waits_b) << "two relays do not retry in step";
    a.reset();
    EXPECT_LE(a.next().count(), 600);
}

struct topic_case {
    const char* what;
    const char* text;
    const char* level;
    bool is_json;
};

class RelayTopic : public ::testing::TestWithParam<topic_case> {};

TEST_P(RelayTopic, TypeLevelOfAnEventAndWhetherItIsJson) {
    const relay::event_shape shape = relay::classify_event(GetParam().text);
    EXPECT_EQ(shape.type_level, GetParam().level);
    EXPECT_EQ(shape.is_json, GetParam().is_json);
    // Whatever the text, the JSON envelope made by what was found is JSON.
    const std::string envelope = relay::json_envelope({1, 1, 0}, GetParam().text, shape.is_json);
    EXPECT_TRUE(nlohmann::json::parse(envelope, nullptr, false).is_object()) << envelope;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayTopic,
    ::testing::Values(
        topic_case{"integer", R"({"info":[],"name":"X","type":4852})", "4852", true},
        topic_case{"unsigned_alarm_code", R"({"type":4294967295})", "4294967295", true},
        topic_case{"negative", R"({"type":-3})", "-3", true},
        topic_case{"string", R"({"type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})",
                   "ALARM_WEB_IS_EDIT_MODE_AVAILABLE", true},
        topic_case{"wildcards_and_separators", R"({"type":"a/b+c#d"})", "a_b_c_d", true},
        topic_case{"control_characters", "{\"type\":\"a\\u0001b\\nc\"}", "a_b_c", true},
        topic_case{"utf8_kept", "{\"type\":\"\xc3\xa9t\xc3\xa9\"}", "\xc3\xa9t\xc3\xa9", true},
        topic_case{"empty_string", R"({"type":""})", "untyped", true},
        topic_case{"no_type", R"({"note":"x","sid":-1})", "untyped", true},
        topic_case{"nested_type_is_not_the_events", R"({"info":{"type":9}})", "untyped", true},
        topic_case{"type_after_a_nested_one", R"({"info":[{"type":9}],"type":4})", "4", true},
        topic_case{"fraction", R"({"type":1.5})", "untyped", true},
        topic_case{"object_type", R"({"type":{"a":1}})", "untyped", true},
        topic_case{"last_of_two_types_counts", R"({"type":7,"type":[1]})", "untyped", true},
        topic_case{"not_json", "{\"type\":7", "untyped", false},
        topic_case{"trailing_bytes", "{\"type\":7} x", "untyped", false},
        topic_case{"plain_text", "hello", "untyped", false},
        topic_case{"byte_order_mark", "\xEF\xBB\xBF{\"type\":7}", "untyped", false},
        topic_case{"not_an_object", "[7]", "untyped", true}),
    testsupport::CaseName{});

TEST(RelayTopic, LongTypesAreCutAtACharacterBoundary) {
    std::string type(127, 'a');
    type += "\xc3\xa9\xc3\xa9";
    const std::string level = relay::event_type_level("{\"type\":\"" + type + "\"}");
    EXPECT_EQ(level, std::string(127, 'a'));
    EXPECT_EQ(relay::event_topic("devices/site-1", "ap-3", "{\"type\":7}"),
              "devices/site-1/ap-3/events/7");
    EXPECT_EQ(relay::status_topic("devices", "ap-3"), "devices/ap-3/status");
}

struct options_case {
    const char* what;
    std::vector<std::string> args;
    const char* config;      // text of the --config file, or null
    const char* error_part;  // null: parses
};

class RelayOptions : public ::testing::TestWithParam<options_case> {};

TEST_P(RelayOptions, CommandLineAndConfigFile) {
    const auto& c = GetParam();
    std::vector<std::string> args = c.args;
    if (c.config) {
        const std::string path = testsupport::root() + "/relay.conf";
        std::ofstream(path) << c.config;
        args.insert(args.begin(), {"--config", path});
    }
    relay::relay_options o;
    std::string error;
    const auto r = relay::parse_relay_options(args, "host-1", o, error);
    if (c.error_part) {
        EXPECT_EQ(r, relay::parse_status::error);
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    } else {
        EXPECT_EQ(r, relay::parse_status::run) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayOptions,
    ::testing::Values(
        options_case{"broker_only", {"--broker", "127.0.0.1:1883"}, nullptr, nullptr},
        options_case{"all_from_the_file",
                     {},
                     "# comment\nbroker = b.example:8883  # trailing\nprefix = site/a\n"
                     "device-id = ap-1\nstats = true\nqueue-events = 5\nmqtt-version = 5\n",
                     nullptr},
        options_case{"no_broker", {"--device-id", "x"}, nullptr, "no broker given"},
        options_case{"bad_port", {"--broker", "h:70000"}, nullptr, "--broker: expected HOST:PORT"},
        options_case{
            "unknown_option", {"--broker", "h:1", "--qos", "2"}, nullptr, "unknown option --qos"},
        options_case{"missing_value", {"--broker"}, nullptr, "--broker needs a value"},
        options_case{"device_id_with_slash",
                     {"--broker", "h:1", "--device-id", "a/b"},
                     nullptr,
                     "--device-id: the device id holds '/'"},
        options_case{"prefix_wildcard",
                     {"--broker", "h:1", "--prefix", "a/#"},
                     nullptr,
                     "--prefix: the prefix holds a wildcard"},
        options_case{
            "prefix_empty_level", {"--broker", "h:1", "--prefix", "a//b"}, nullptr, "empty level"},
        options_case{"cert_without_key",
                     {"--broker", "h:1", "--tls-ca", "ca", "--tls-cert", "c"},
                     nullptr,
                     "--tls-cert and --tls-key go together"},
        options_case{
            "queue_zero", {"--broker", "h:1", "--queue-events", "0"}, nullptr, "--queue-events"},
        options_case{"console_url_not_http",
                     {"--broker", "h:1", "--console-url", "javascript:x"},
                     nullptr,
                     "--console-url: expected an http"},
        options_case{"bad_version",
                     {"--broker", "h:1", "--mqtt-version", "3"},
                     nullptr,
                     "expected 3.1.1 or 5"},
        options_case{"broker_list_with_an_empty_entry",
                     {"--broker", "a:1,,b:2"},
                     nullptr,
                     "--broker: expected HOST:PORT"},
        options_case{"broker_list_with_a_bad_port",
                     {"--broker", "a:1,b:0"},
                     nullptr,
                     "--broker: expected HOST:PORT"},
        options_case{"envelope_json_on_mqtt5",
                     {"--broker", "h:1", "--mqtt-version", "5", "--envelope", "json"},
                     nullptr,
                     nullptr},
        options_case{"properties_need_mqtt5",
                     {"--broker", "h:1", "--envelope", "properties"},
                     nullptr,
                     "--envelope properties needs --mqtt-version 5"},
        options_case{"bad_envelope",
                     {"--broker", "h:1", "--envelope", "xml"},
                     nullptr,
                     "expected auto, json or properties"},
        options_case{"heartbeat_zero",
                     {"--broker", "h:1", "--heartbeat", "0"},
                     nullptr,
                     "--heartbeat: expected seconds"},
        options_case{"empty_state_file",
                     {"--broker", "h:1", "--state-file", ""},
                     nullptr,
                     "--state-file: expected a file name"},
        options_case{"file_error_names_its_line",
                     {},
                     "broker = h:1\nnot a setting\n",
                     "relay.conf:2: expected 'name = value'"},
        options_case{"file_unknown_name",
                     {},
                     "broker = h:1\nbrokr = h:2\n",
                     "relay.conf:2: unknown option --brokr"}),
    testsupport::CaseName{});

TEST(RelayOptions, CommandLineWinsOverTheFileAndDefaultsFollowTheDevice) {
    const std::string path = testsupport::root() + "/relay-win.conf";
    std::ofstream(path) << "broker = file-host:1\nprefix = from-file\nqueue-bytes = 4096\n";
    relay::relay_options o;
    std::string error;
    ASSERT_EQ(relay::parse_relay_options({"--prefix=cli", "--config", path, "--stats"}, "host-9", o,
                                         error),
              relay::parse_status::run)
        << error;
    ASSERT_EQ(o.brokers.size(), 1u);
    EXPECT_EQ(o.brokers[0].host, "file-host");
    EXPECT_EQ(o.brokers[0].port, 1);
    EXPECT_EQ(o.prefix, "cli");
    EXPECT_EQ(o.queue_bytes, 4096u);
    EXPECT_EQ(o.queue_events, 10000u);
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(o.device_id, "host-9");
    EXPECT_EQ(o.client_id, "webcfg-relay-host-9");
    EXPECT_EQ(o.socket, testsupport::root() + "/var/sockets/webconfigd.sock");
    EXPECT_EQ(o.state_file, testsupport::root() + "/var/lib/webcfg-relay/host-9.state");
    EXPECT_EQ(o.heartbeat_s, 30);
}

TEST(RelayOptions, ABrokerListKeepsItsOrder) {
    relay::relay_options o;
    std::string error;
    ASSERT_EQ(
        relay::parse_relay_options({"--broker", "a:1, [::1]:2,c.example:1883"}, "h", o, error),
        relay::parse_status::run)
        << error;
    ASSERT_EQ(o.brokers.size(), 3u);
    EXPECT_EQ(o.brokers[0].host, "a");
    EXPECT_EQ(o.brokers[1].host, "::1");
    EXPECT_EQ(o.brokers[1].port, 2);
    EXPECT_EQ(o.brokers[2].host, "c.example");
}

TEST(RelayOptions, TheInstalledExampleParses) {
    const std::string text = testsupport::read_file(RELAY_EXAMPLE_CONF);
    ASSERT_FALSE(text.empty()) << RELAY_EXAMPLE_CONF;
    relay::relay_options o;
    std::string error;
    EXPECT_TRUE(relay::apply_config_text(text, "example", o, error)) << error;
    EXPECT_FALSE(o.brokers.empty());
}

TEST(RelaySecret, FromTheFilesFirstLineElseTheEnvironment) {
    const std::string path = testsupport::root() + "/secret";
    std::ofstream(path) << "s3cret\r\nsecond line\n";
    std::string out, error;
    ASSERT_TRUE(relay::load_secret(path, "the secret", "RELAY_TEST_SECRET", out, error));
    EXPECT_EQ(out, "s3cret");
    setenv("RELAY_TEST_SECRET", "from-env", 1);
    ASSERT_TRUE(relay::load_secret("", "the secret", "RELAY_TEST_SECRET", out, error));
    EXPECT_EQ(out, "from-env");
    EXPECT_FALSE(
        relay::load_secret(path + ".missing", "the secret", "RELAY_TEST_SECRET", out, error));
    EXPECT_NE(error.find("cannot read the secret"), std::string::npos) << error;
    // An empty file is no secret, not "" (nor the environment's).
    std::ofstream(path, std::ios::trunc) << "\n";
    EXPECT_FALSE(relay::load_secret(path, "the secret", "RELAY_TEST_SECRET", out, error));
    EXPECT_NE(error.find("the secret " + path + " holds no password"), std::string::npos) << error;
}

TEST(RelayStats, LineAndPrometheusText) {
    relay::stats_snapshot s;
    s.received = 7;
    s.published = 6;
    s.acknowledged = 5;
    s.queued = 2;
    s.dropped = 1;
    s.broker_connected = true;
    EXPECT_EQ(relay::stats_line(s),
              "received 7 published 6 acknowledged 5 queued 2 dropped 1 rejected 0 broker up "
              "webconfigd down");
    const std::string text = relay::prometheus_text(s, "ap\"1\\");
    EXPECT_NE(text.find("webcfg_relay_events_dropped_total{device=\"ap\\\"1\\\\\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# TYPE webcfg_relay_queue_events gauge\n"), std::string::npos);
    EXPECT_NE(text.find("webcfg_relay_broker_up{device=\"ap\\\"1\\\\\"} 1\n"), std::string::npos);
}

struct envelope_case {
    const char* what;
    const char* text;
    bool is_json;
    const char* envelope;
};

class RelayEnvelope : public ::testing::TestWithParam<envelope_case> {};

// The envelope is valid JSON, and the event inside it comes back byte for byte.
TEST_P(RelayEnvelope, CarriesTheFieldsAndTheTextUnchanged) {
    const auto& c = GetParam();
    const std::string out = relay::json_envelope({3, 41, 1767225600123}, c.text, c.is_json);
    EXPECT_EQ(out, c.envelope);
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    EXPECT_EQ(doc["session"], 3);
    EXPECT_EQ(doc["seq"], 41);
    EXPECT_EQ(doc["time"], 1767225600123);
    if (c.is_json) {
        const auto at = out.find("\"event\":");
        EXPECT_EQ(out.substr(at + 8, out.size() - at - 9), c.text);
    } else {
        EXPECT_EQ(doc["text"].get<std::string>(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayEnvelope,
    ::testing::Values(
        envelope_case{
            "json_event_embedded", R"({"info":[],"name":"N","type":7})", true,
            R"({"session":3,"seq":41,"time":1767225600123,"event":{"info":[],"name":"N","type":7}})"},
        envelope_case{"json_with_spacing_kept", "{ \"type\" : 7 }", true,
                      R"({"session":3,"seq":41,"time":1767225600123,"event":{ "type" : 7 }})"},
        envelope_case{"text_quoted", "not \"json\"\\\n\x01\xc3\xa9", false,
                      "{\"session\":3,\"seq\":41,\"time\":1767225600123,\"text\":\"not "
                      "\\\"json\\\"\\\\\\n\\u0001\xc3\xa9\"}"},
        envelope_case{"empty_text", "", false,
                      R"({"session":3,"seq":41,"time":1767225600123,"text":""})"}),
    testsupport::CaseName{});

TEST(RelayPresence, StatusAndWillSayStateSinceSessionAndHeartbeat) {
    relay::presence p;
    p.state = relay::presence_state::degraded;
    p.since_ms = 1000;
    p.session = 4;
    p.heartbeat_s = 15;
    p.reason = "webconfigd: \"gone\"";
    const auto degraded = nlohmann::json::parse(relay::status_text(p, 2000));
    EXPECT_EQ(degraded, nlohmann::json::parse(R"({"state":"degraded","since":1000,"session":4,
        "heartbeat":2000,"heartbeat_s":15,"reason":"webconfigd: \"gone\""})"));
    p.state = relay::presence_state::online;
    const auto online = nlohmann::json::parse(relay::status_text(p, 3000));
    EXPECT_EQ(online["state"], "online");
    EXPECT_FALSE(online.contains("reason")) << "only a degraded status gives a reason";
    EXPECT_EQ(nlohmann::json::parse(relay::will_text(4, 15)),
              nlohmann::json::parse(R"({"state":"lost","since":null,"session":4,"heartbeat":null,
                  "heartbeat_s":15})"));
}

TEST(RelayState, TheSessionGrowsWithEveryStart) {
    const std::string path = testsupport::root() + "/state-grow/sub/dev.state";
    std::filesystem::remove_all(testsupport::root() + "/state-grow");
    uint64_t session = 0;
    std::string error;
    for (uint64_t want = 1; want <= 3; ++want) {
        ASSERT_TRUE(relay::next_session(path, session, error)) << error;
        EXPECT_EQ(session, want);
    }
    EXPECT_EQ(testsupport::read_file(path), "session=3\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

struct state_case {
    const char* what;
    const char* text;
    bool ok;
    uint64_t session;
};

class RelayStateText : public ::testing::TestWithParam<state_case> {};

TEST_P(RelayStateText, ParsesOnlyOneSessionLine) {
    uint64_t session = 0;
    EXPECT_EQ(relay::parse_state_text(GetParam().text, session), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(session, GetParam().session);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayStateText,
    ::testing::Values(state_case{"plain", "session=12\n", true, 12},
                      state_case{"no_newline", "session=1", true, 1},
                      state_case{"zero", "session=0\n", false, 0},
                      state_case{"empty", "", false, 0},
                      state_case{"sign", "session=-1\n", false, 0},
                      state_case{"garbage", "session=1x\n", false, 0},
                      state_case{"too_long", "session=123456789012345678901\n", false, 0},
                      state_case{"two_lines", "session=1\nsession=2\n", false, 0}),
    testsupport::CaseName{});

TEST(RelayState, ACorruptOrUnwritableFileIsAnErrorNotAFreshStart) {
    const std::string dir = testsupport::root() + "/state-bad";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/corrupt.state") << "sess";
    uint64_t session = 0;
    std::string error;
    EXPECT_FALSE(relay::next_session(dir + "/corrupt.state", session, error));
    EXPECT_NE(error.find("is not one 'session=N' line"), std::string::npos) << error;
    EXPECT_EQ(testsupport::read_file(dir + "/corrupt.state"), "sess") << "left as it was";
    // A folder where the file should be: cannot be written.
    std::filesystem::create_directories(dir + "/is-a-dir.state");
    error.clear();
    EXPECT_FALSE(relay::next_session(dir + "/is-a-dir.state", session, error));
    EXPECT_NE(error.find("state file"), std::string::npos) << error;
}

// The lock of a state file is held across the renames that write the
// state file, and keeps a second holder out until the first lets go. (flock
// locks belong to the open file, so two holders in one process exclude each
// other as two relays do.)
TEST(RelayState, OneHolderOfTheLockAtATimeAcrossStateWrites) {
    const std::string dir = testsupport::root() + "/state-lock";
    std::filesystem::remove_all(dir);
    const std::string path = dir + "/sub/dev.state";
    std::string error;
    uint64_t session = 0;
    {
        relay::state_lock first;
        ASSERT_TRUE(first.take(path, error)) << error;
        EXPECT_EQ(testsupport::read_file(path + ".lock"), std::to_string(getpid()) + "\n");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(relay::next_session(path, session, error)) << error;
            relay::state_lock second;
            EXPECT_FALSE(second.take(path, error));
            EXPECT_NE(error.find("the state file " + path + " is in use by another relay (pid " +
                                 std::to_string(getpid()) + "), which holds " + path + ".lock"),
                      std::string::npos)
                << error;
            EXPECT_NE(error.find("its own --state-file"), std::string::npos) << error;
        }
    }
    relay::state_lock after;
    EXPECT_TRUE(after.take(path, error)) << error;
    ASSERT_TRUE(relay::next_session(path, session, error)) << error;
    EXPECT_EQ(session, 3u);
    // A lock file that cannot be made is named too.
    std::filesystem::create_directories(dir + "/dir.state.lock");
    relay::state_lock unusable;
    EXPECT_FALSE(unusable.take(dir + "/dir.state", error));
    EXPECT_NE(error.find("lock file " + dir + "/dir.state.lock"), std::string::npos) << error;
}

}  // namespace
