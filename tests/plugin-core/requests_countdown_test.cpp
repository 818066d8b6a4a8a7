// The reload countdown under a deadline that changes while notices are made,
// checked on every write by a channel transport of the project's own layer
// (libhv's channels write to a socket, which this many notices would fill).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "plugin_test_util.h"
#include "recording_channel.h"
#include "requests_fixture.h"

namespace {

using coretest::make_channel;
using coretest::Plugin;

// A channel that checks the countdown of every reload notice written to it.
class countdown_check : public hv::ChannelBackend {
  public:
    int write(const void* data, int size) override {
        const std::string text(static_cast<const char*>(data), static_cast<size_t>(size));
        const auto at = text.find("\"time_before_reload\":");
        if (at != std::string::npos) {
            const long long left = std::strtoll(text.c_str() + at + 21, nullptr, 10);
            ++notices;
            if (left < -59 || left > 59) {
                ++wrong;
                worst = left;
            }
        }
        return size;
    }
    void close() override {}
    std::string peeraddr() const override { return "test"; }
    bool isOpened() const override { return true; }

    std::atomic<long> notices{0};
    std::atomic<long> wrong{0};
    std::atomic<long long> worst{0};
};

// A "system-reload" that cancels the countdown (deadline 0) while a notice is
// being made must not give a countdown from the cancelled moment: the window
// test and the text read the deadline once. A thread toggles the deadline as
// fast as it can while the tick and subscribe make notices.
TEST_F(Plugin, ACancelledReloadNeverGivesANoticeOutsideTheWindow) {
    auto transport = std::make_shared<countdown_check>();
    auto ch = std::make_shared<hv::SocketChannel>(transport, 11);
    plugin.add_channel(ch);
    const int64_t moment = reload_clock_now() + 30;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        while (!stop.load()) {
            reload_deadline.store(moment);
            reload_deadline.store(0);
        }
    });
    struct {
        int most;
        std::function<void()> make_notice;
    } paths[] = {
        {400000, [&] { plugin.reload_notice_tick(0); }},
        {40000,
         [&] {
             auto sub = make_channel(12);
             coretest::subscribe(plugin, sub.channel, 1);
             plugin.remove_channel(sub.channel);
             for (const auto& w : sub.transport->writes())
                 transport->write(w.data(), static_cast<int>(w.size()));
         }},
    };
    for (const auto& path : paths) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        for (int i = 0; i < path.most && transport->wrong.load() == 0; ++i) {
            path.make_notice();
            if ((i & 1023) == 0) {
                log.clear();  // the registry's lines of the subscribe path
                if (std::chrono::steady_clock::now() > until) break;
            }
        }
    }
    stop = true;
    toggler.join();
    // The toggler's last word was the cancel: the countdown has ended, on
    // both paths.
    ASSERT_EQ(reload_deadline.load(), 0);
    const long made = transport->notices.load();
    for (const auto& path : paths) path.make_notice();
    EXPECT_EQ(transport->notices.load(), made) << "a notice after the cancel";
    std::printf("[ figures  ] %ld notices made while the deadline toggled\n",
                transport->notices.load());
    EXPECT_GT(transport->notices.load(), 0);
    EXPECT_EQ(transport->wrong.load(), 0) << "a notice counted down " << transport->worst.load();
}

}  // namespace
