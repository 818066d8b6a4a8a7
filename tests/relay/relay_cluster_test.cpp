// webcfg-relay against a cluster of three MQTT brokers (nats-server with
// JetStream and its MQTT listener, on loopback ports of the test's own):
// relays spread over the nodes with a broker list each, a subscriber on
// the third node, one node killed in the middle of a stream. Every event is
// accounted for by its relay session and sequence number.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "broker_fixture.h"
#include "publish_client.h"
#include "relay_process.h"
#include "relayed.h"
#include "shared_device.h"

using namespace e2e;
using namespace relaytest;

namespace {

class nats_cluster {
  public:
    static constexpr int kNodes = 3;
    nats_cluster() : dir_(testsupport::root() + "/nats") {
        std::filesystem::remove_all(dir_);
        for (auto& n : nodes_) {
            n.client = free_port();
            n.route = free_port();
            n.mqtt = free_port();
        }
    }
    ~nats_cluster() {
        for (int i = 0; i < kNodes; ++i) kill_node(i);
    }
    bool start() {
        for (int i = 0; i < kNodes; ++i) {
            const std::string name = "n" + std::to_string(i + 1);
            std::filesystem::create_directories(dir_ + "/" + name);
            std::ofstream conf(dir_ + "/" + name + ".conf");
            conf << "server_name: " << name << "\nlisten: 127.0.0.1:" << nodes_[i].client
                 << "\njetstream { store_dir: \"" << dir_ << "/" << name << "\" }\n"
                 << "cluster {\n  name: relay-test\n  listen: 127.0.0.1:" << nodes_[i].route
                 << "\n  routes: [";
            for (int j = 0; j < kNodes; ++j)
                conf << (j ? ", " : "") << "nats-route://127.0.0.1:" << nodes_[j].route;
            conf << "]\n}\nmqtt { listen: 127.0.0.1:" << nodes_[i].mqtt << " }\n";
            conf.close();
            nodes_[i].pid = testsupport::spawn(NATS_SERVER_BIN, {"-c", dir_ + "/" + name + ".conf"},
                                               dir_ + "/" + name + ".log");
        }
        for (int i = 0; i < kNodes; ++i)
            if (!testsupport::wait_until([&] { return tcp_accepting(nodes_[i].mqtt); }, 20s))
                return false;
        return true;
    }
    void kill_node(int i) {
        if (nodes_[i].pid > 0) {
            kill(nodes_[i].pid, SIGKILL);
            testsupport::wait_exit(nodes_[i].pid, 5s);
            nodes_[i].pid = -1;
        }
    }
    int mqtt_port(int i) const { return nodes_[i].mqtt; }
    std::string address(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].mqtt); }
    std::string log(int i) const {
        return testsupport::read_file(dir_ + "/n" + std::to_string(i + 1) + ".log");
    }

  private:
    struct node {
        int client = 0, route = 0, mqtt = 0;
        pid_t pid = -1;
    };
    std::string dir_;
    node nodes_[kNodes];
};

std::string seq_event(int n) {
    return "{\"info\":[{\"data\":{\"seq\":" + std::to_string(n) +
           "},\"key\":\"relay-test\"}],\"name\":\"RELAY_SEQ\",\"type\":7}";
}

TEST(RelayCluster, ANodeKilledMidStreamLosesNoEventByItsSequenceNumber) {
    nats_cluster cluster;
    ASSERT_TRUE(cluster.start()) << cluster.log(0);
    // Two relays of the one device's webconfigd, as two devices: the first
    // on node 1 (then 2), the second on node 2 (then 1); the consumer on 3.
    const std::string pw = secret_file("alice.pw", kAlice.password);
    const std::string devices[] = {"dev-c1", "dev-c2"};
    const std::string lists[] = {cluster.address(0) + "," + cluster.address(1),
                                 cluster.address(1) + "," + cluster.address(0)};
    mqtt_watch watch(cluster.mqtt_port(2), "devices/+/events/7", "consumer-c3", true);
    ASSERT_TRUE(watch.connected() && watch.wait_subscribed(20s)) << cluster.log(2);
    std::vector<std::unique_ptr<relay_process>> relays;
    for (int i = 0; i < 2; ++i) {
        relays.push_back(std::make_unique<relay_process>(
            "relay-" + devices[i],
            std::vector<std::string>{"--broker", lists[i], "--device-id", devices[i], "--user",
                                     kAlice.name, "--password-file", pw, "--metrics", "127.0.0.1:0",
                                     "--keepalive", "5"}));
        relays.back()->start();
    }
    for (auto& r : relays) ASSERT_TRUE(r->wait_up(20s)) << r->log();
    // The cluster takes a moment to route a new subscription everywhere:
    // probe until an event from each relay reaches the consumer.
    int probe = 1000000;
    auto probe_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            if (std::chrono::steady_clock::now() >= probe_at) {
                publish::publish_alarm(seq_event(probe++));
                probe_at += 200ms;
            }
            std::set<std::string> from;
            for (const auto& m : watch.messages()) from.insert(m.topic);
            return from.size() == 2;
        },
        30s));
    const sim_paused no_pollers;  // no poller events: the stream is all there is
    std::vector<double> received_before;
    for (auto& r : relays)
        received_before.push_back(r->metric("webcfg_relay_events_received_total"));

    constexpr int kEvents = 3000;
    for (int n = 0; n < kEvents; ++n) {
        if (n == kEvents / 3) cluster.kill_node(0);
        const auto published = publish::publish_alarm(seq_event(n));
        ASSERT_TRUE(published.ok) << n << ": " << published.error;
        if (n % 100 == 99) std::this_thread::sleep_for(10ms);  // about 10,000 events/s
    }
    for (size_t i = 0; i < relays.size(); ++i)
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                return relays[i]->metric("webcfg_relay_events_received_total") >=
                           received_before[i] + kEvents &&
                       relays[i]->metric("webcfg_relay_queue_events") == 0;
            },
            60s))
            << relays[i]->log();
    // Per device, by the envelope alone: one session, and every number
    // from the first of the stream to the last seen at least once.
    for (size_t i = 0; i < relays.size(); ++i) {
        const std::string topic = "devices/" + devices[i] + "/events/7";
        accounting acc;
        uint64_t first = 0, session = 0;
        std::set<int> stream;
        const auto count = [&] {
            acc = accounting{};
            first = 0;
            stream.clear();
            for (const auto& m : watch.messages()) {
                if (m.topic != topic) continue;
                const relayed r = unwrap(m);
                const int n =
                    json::parse(r.text, nullptr, false).value("/info/0/data/seq"_json_pointer, -1);
                if (n < 0 || n >= kEvents) continue;
                if (first == 0 || r.seq < first) first = r.seq;
                session = r.session;
                acc.add(r.seq);
                stream.insert(n);
            }
            return static_cast<int>(stream.size()) == kEvents;
        };
        EXPECT_TRUE(testsupport::wait_until(count, 30s)) << stream.size() << " of " << kEvents;
        count();
        EXPECT_EQ(acc.highest - first + 1, static_cast<uint64_t>(kEvents));
        EXPECT_EQ(acc.highest - first + 1 - acc.seen.size(), 0u) << "missing numbers";
        EXPECT_EQ(relays[i]->metric("webcfg_relay_events_dropped_total"), 0);
        std::printf(
            "%s (session %llu): %d events, %zu numbers seen, %llu missing, %llu twice, "
            "%.0f broker connections\n",
            devices[i].c_str(), static_cast<unsigned long long>(session), kEvents, acc.seen.size(),
            static_cast<unsigned long long>(acc.highest - first + 1 - acc.seen.size()),
            static_cast<unsigned long long>(acc.duplicates),
            relays[i]->metric("webcfg_relay_broker_connects_total"));
        RecordProperty(devices[i] + "_duplicates", static_cast<int>(acc.duplicates));
    }
    // The relay of node 1 went over to node 2, and said so.
    EXPECT_GE(relays[0]->metric("webcfg_relay_broker_connects_total"), 2);
    EXPECT_NE(relays[0]->log().find("trying " + cluster.address(1)), std::string::npos)
        << relays[0]->log();
    for (auto& r : relays) EXPECT_EQ(r->stop(SIGTERM), 0) << r->log();
}

}  // namespace
