// The byte stream under WebSocket sessions, as the process's output total
// sees it: frames shared by many wires count once, a wire's own bytes count
// for it, and a wire that is discarded or has sent everything counts nothing.
// Real loopback sockets whose peers read only when a test says so.
#include "ws_wire.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hv/OutputTotal.h"
#include "hv/SharedSlice.h"
#include "test_support.h"

using namespace webconfigd;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using testsupport::wait_until;

namespace {

// Wires over loopback connections, served by one thread.
class WsWireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        runner_.join();
        wires_.clear();
    }

    // `count` wires whose peers keep small buffers and read nothing yet.
    void open(size_t count) {
        tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        for (size_t i = 0; i < count; ++i) {
            peers_.emplace_back(io_);
            peers_.back().open(tcp::v4());
            peers_.back().set_option(net::socket_base::receive_buffer_size(4096));
            peers_.back().connect(acceptor.local_endpoint());
            tcp::socket server = acceptor.accept();
            server.set_option(net::socket_base::send_buffer_size(4096));
            wires_.push_back(std::make_unique<ws_wire>(std::move(server)));
        }
    }
    size_t pendingOfAll() const {
        size_t sum = 0;
        for (const auto& w : wires_) sum += w->pending();
        return sum;
    }
    std::string readFromPeer(size_t i, size_t n) {
        std::string got(n, '\0');
        boost::system::error_code ec;
        const size_t k = net::read(peers_[i], net::buffer(&got[0], n), ec);
        got.resize(k);
        return got;
    }

    net::io_context io_;
    std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work_ =
        std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
            io_.get_executor());
    std::thread runner_;
    std::vector<tcp::socket> peers_;
    std::vector<std::unique_ptr<ws_wire>> wires_;
};

TEST_F(WsWireTest, SharedFramesCountOnceAndACutWireLeavesTheTotalAtOnce) {
    // 8 wires, each 40 shared frames of a block each and 1 MiB of its own.
    constexpr size_t kWires = 8, kFrames = 40;
    constexpr int64_t kOwn = 1 << 20;
    open(kWires);
    ASSERT_EQ(hv::pendingOutputTotal(), 0);
    for (size_t f = 0; f < kFrames; ++f) {
        const std::string text(60000, static_cast<char>('a' + f % 26));
        const hv::SharedSlice frame = hv::share(text.data(), text.size());
        for (auto& w : wires_) ASSERT_TRUE(w->queue_shared(frame, 1));
    }
    const std::string own(64 * 1024, 'o');
    for (int k = 0; k < kOwn / static_cast<int64_t>(own.size()); ++k)
        for (auto& w : wires_) ASSERT_TRUE(w->queue_copy(own.data(), own.size(), 1));

    // Every wire's own view counts the frames; the total counts each block
    // once and every wire's own bytes (less than a step each unreported).
    const int64_t blocks = static_cast<int64_t>(kFrames * hv::kSharedBlockBytes);
    const int64_t before = hv::pendingOutputTotal();
    EXPECT_LE(before, blocks + static_cast<int64_t>(kWires) * kOwn);
    EXPECT_GT(before, static_cast<int64_t>(kWires) * (kOwn - hv::kOutputTotalStep));
    EXPECT_GT(pendingOfAll(), static_cast<size_t>(blocks + static_cast<int64_t>(kWires) * kOwn));

    // A discarded wire takes its own bytes out; the frames stay, others hold them.
    wires_[0]->discard();
    const int64_t after = hv::pendingOutputTotal();
    EXPECT_LE(after, before - (kOwn - hv::kOutputTotalStep));
    EXPECT_GT(after, static_cast<int64_t>(kWires - 1) * (kOwn - hv::kOutputTotalStep));
    EXPECT_FALSE(wires_[0]->queue_copy("x", 1, 1));

    // With every wire discarded nothing is counted, though the sends in hand
    // still have their bytes.
    for (auto& w : wires_) w->discard();
    EXPECT_EQ(hv::pendingOutputTotal(), 0);
}

TEST_F(WsWireTest, WhatWasSentLeavesTheTotal) {
    open(2);
    ASSERT_EQ(hv::pendingOutputTotal(), 0);
    std::string expected;
    for (int f = 0; f < 100; ++f) {
        const std::string text = "frame " + std::to_string(f) + std::string(3000, 'f');
        const hv::SharedSlice frame = hv::share(text.data(), text.size());
        for (auto& w : wires_) ASSERT_TRUE(w->queue_shared(frame, 1));
        // Bytes of each wire's own between the shared ones.
        const std::string own = "own " + std::to_string(f) + std::string(f * 100, 'o');
        for (auto& w : wires_) ASSERT_TRUE(w->queue_copy(own.data(), own.size(), 1));
        expected += text + own;
    }
    EXPECT_GT(hv::pendingOutputTotal(), 0);
    for (size_t i = 0; i < wires_.size(); ++i) {
        const std::string got = readFromPeer(i, expected.size());
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "wire " << i;
    }
    // The peer may have the last bytes before the wire has marked them sent.
    EXPECT_TRUE(wait_until([&] { return pendingOfAll() == 0; }));
    EXPECT_EQ(hv::pendingOutputTotal(), 0);
}

}  // namespace
