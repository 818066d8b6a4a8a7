// The channel registry of the plug-in interface and the common error reply.

#include <gtest/gtest.h>

#include <stdexcept>

#include "lsyslog.h"
#include "plugin_test_util.h"
#include "recording_channel.h"
#include "test_support.h"

namespace {

using coretest::make_channel;
using testsupport::LogCapture;

// Runs the channel registry of config_plugin through adding, replacing, removing and walking, and
// checks the error reply of the interface separately. The fixture sets the syslog level to 7 so
// that the debug lines reach the capture. Tests then look at the registry from two sides: walk()
// gathers the keys through foreach_channel, and counts() cuts the numbers out of the lines logged
// on adding and removing. Each test has its own plugin and capture, so counts start from an empty
// registry.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override { SYSLOG_set_level(7); }

    std::vector<int> walk() {
        std::vector<int> keys;
        plugin.foreach_channel([&](const std::shared_ptr<hv::SocketChannel>& ch) {
            keys.push_back(iplugin::channel_key(*ch));
        });
        return keys;
    }
    // The counts of the registry's log lines, in order, from one sink.
    std::vector<std::string> counts(LogCapture::Line::Sink sink) {
        std::vector<std::string> out;
        const std::string needle = "iplugin: number of opened channels are: ";
        for (const auto& l : log.matching(sink, needle)) {
            // The number starts right after the needle and runs to the first non-digit. If the
            // digits end the line, find_first_not_of gives npos and substr takes the rest.
            const size_t at = l.text.find(needle) + needle.size();
            out.push_back(l.text.substr(at, l.text.find_first_not_of("0123456789", at) - at));
        }
        return out;
    }

    config_plugin plugin;
    LogCapture log;
};

TEST_F(Registry, AddingTheSameChannelTwiceKeepsOneEntryAndLogsTheSameCount) {
    auto a = make_channel(11);
    plugin.add_channel(a.channel);
    plugin.add_channel(a.channel);
    EXPECT_EQ(plugin.channel_count(), 1u);
    EXPECT_EQ(walk(), std::vector<int>{11});
    // The second add changes nothing but still logs, so the line belongs to the call and not to a
    // change.
    EXPECT_EQ(counts(LogCapture::Line::kLogger), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(counts(LogCapture::Line::kSyslog), (std::vector<std::string>{"1", "1"}));
}

TEST_F(Registry, AChannelWithTheSameIdReplacesTheRegisteredOne) {
    auto first = make_channel(7);
    auto second = make_channel(7);
    plugin.add_channel(first.channel);
    plugin.add_channel(second.channel);
    ASSERT_EQ(plugin.channel_count(), 1u);
    // Both channels have key 7, so only comparing the pointers tells which one is registered.
    plugin.foreach_channel(
        [&](const std::shared_ptr<hv::SocketChannel>& ch) { EXPECT_EQ(ch, second.channel); });
    // The registry dropped its reference to the replaced channel.
    EXPECT_EQ(first.channel.use_count(), 1);
}

TEST_F(Registry, RemovingAnUnknownChannelChangesNothingAndStillLogs) {
    auto a = make_channel(1);
    auto stranger = make_channel(2);
    plugin.add_channel(a.channel);
    plugin.remove_channel(stranger.channel);
    EXPECT_EQ(walk(), std::vector<int>{1});
    EXPECT_EQ(counts(LogCapture::Line::kLogger), (std::vector<std::string>{"1", "1"}));
    plugin.remove_channel(a.channel);
    EXPECT_EQ(plugin.channel_count(), 0u);
    EXPECT_EQ(counts(LogCapture::Line::kLogger).back(), "0");
}

TEST_F(Registry, TheWalkVisitsKeysInAscendingSignedOrder) {
    // Ids of 2^31 and more become negative keys and come first.
    std::vector<coretest::test_channel> chans;
    // Added out of order, so insertion order cannot pass for sorted order. As int keys the last
    // two are INT32_MIN and -1; an unsigned order would put them at the end.
    for (uint32_t id : {5u, 2u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
        chans.push_back(make_channel(id));
        plugin.add_channel(chans.back().channel);
    }
    EXPECT_EQ(walk(), (std::vector<int>{INT32_MIN, -1, 2, 5, 9}));
}

TEST_F(Registry, AnEmptyRegistryNeverCallsTheFunction) {
    int calls = 0;
    plugin.foreach_channel([&](const std::shared_ptr<hv::SocketChannel>&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(Registry, TheWalkReleasesTheLockWhenTheFunctionThrows) {
    auto a = make_channel(3);
    plugin.add_channel(a.channel);
    EXPECT_THROW(plugin.foreach_channel([](const std::shared_ptr<hv::SocketChannel>&) {
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    // Fails if the exception left the walk with the mutex still held. The unlock gives back what
    // try_lock itself took.
    ASSERT_TRUE(plugin.channels_mutex.try_lock());
    plugin.channels_mutex.unlock();
    auto b = make_channel(4);
    plugin.add_channel(b.channel);
    EXPECT_EQ(plugin.channel_count(), 2u);
}

TEST_F(Registry, DebugLinesFollowTheLogConvention) {
    auto a = make_channel(1);
    plugin.add_channel(a.channel);
    const auto sys = log.matching(LogCapture::Line::kSyslog, "iplugin: number");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].level, 7);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sys[0].text.rfind("%WEB-D-DEBUG: iplugin.h:", 0), 0u) << sys[0].text;
    const auto lg = log.matching(LogCapture::Line::kLogger, "iplugin: number");
    ASSERT_EQ(lg.size(), 1u);
    // The same debug line has level 7 on syslog and 1 on the logger.
    EXPECT_EQ(lg[0].level, 1);
    EXPECT_NE(lg[0].text.find("iplugin.h:"), std::string::npos);
    EXPECT_NE(lg[0].text.find(":add_channel]\n"), std::string::npos) << lg[0].text;
}

TEST(ErrorReply, BothOverloadsGiveTheCommonErrorObject) {
    config_plugin plugin;
    // Calling through the base reference picks the overloads of the interface itself, whatever the
    // derived class declares.
    iplugin& base = plugin;
    struct Case {
        nlohmann::json reply;
        const char* expected;
    } cases[] = {
        {base.json_error("req.method not found"),
         R"({"error":{"code":1,"message":"req.method not found"}})"},
        {base.json_error(std::string("x")), R"({"error":{"code":1,"message":"x"}})"},
        {base.json_error(""), R"({"error":{"code":1,"message":""}})"},
        {base.json_error(std::string()), R"({"error":{"code":1,"message":""}})"},
    };
    // The JSON object keeps its keys sorted, so comparing the dumped text is stable.
    for (const auto& c : cases) EXPECT_EQ(c.reply.dump(), c.expected);
}

}  // namespace
