// The order of the delivery walk, seen through channels of the project's own
// event layer: a channel transport that notes which channel is written when,
// and passes the bytes on to a socket that the test reads. libhv numbers its
// channels itself and writes straight to their sockets, so this one runs on
// the default build only.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "alarm-handler.h"
#include "intake_support.h"
#include "test_support.h"

namespace {

using intake::alarm_message;
using intake::IntakeTest;
using intake::maep_message;
using intake::Publisher;

class RecordingTransport : public hv::ChannelBackend {
  public:
    RecordingTransport(uint32_t id, int fd, std::vector<uint32_t>* order, std::mutex* mutex)
        : id_(id), fd_(fd), order_(order), mutex_(mutex) {}
    int write(const void* data, int size) override {
        {
            std::lock_guard<std::mutex> lock(*mutex_);
            order_->push_back(id_);
        }
        return ::send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL) == size ? size : -1;
    }
    void close() override { open_ = false; }
    std::string peeraddr() const override { return "recording"; }
    bool isOpened() const override { return open_; }

  private:
    uint32_t id_;
    int fd_;
    std::vector<uint32_t>* order_;
    std::mutex* mutex_;
    std::atomic<bool> open_{true};
};

TEST_F(IntakeTest, EveryChannelReceivesEachMaepAndAlarmEventOnceInIdOrder) {
    std::mutex mutex;
    std::vector<uint32_t> order;
    struct End {
        int fds[2];
    };
    std::vector<End> ends(3);
    const uint32_t ids[] = {9, 2, 5};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends[i].fds), 0);
        auto transport =
            std::make_shared<RecordingTransport>(ids[i], ends[i].fds[0], &order, &mutex);
        plugin_->add_channel(std::make_shared<hv::SocketChannel>(transport, ids[i]));
    }

    Publisher maep(devpaths::kMaepSocket);
    Publisher alarm(devpaths::kAlarmSocket);
    ASSERT_TRUE(maep.connected() && alarm.connected());
    ASSERT_EQ(maep.greeting(), "1234");
    ASSERT_EQ(alarm.greeting(), "1234");
    const std::string alarm_text = R"({"info":[],"name":"X", "type":1})";
    ASSERT_TRUE(maep.send(maep_message(4852)));
    const std::string expected_maep = cfgmgr2jsonString(4852) + intake::kDelimiter;
    for (auto& end : ends) {
        EXPECT_EQ(
            intake::read_until(
                end.fds[1], [&](const std::string& s) { return s.size() >= expected_maep.size(); },
                std::chrono::seconds(5)),
            expected_maep);
    }
    ASSERT_TRUE(alarm.send(alarm_message(alarm_text)));
    const std::string expected_alarm = alarm_text + intake::kDelimiter;
    for (auto& end : ends) {
        EXPECT_EQ(
            intake::read_until(
                end.fds[1], [&](const std::string& s) { return s.size() >= expected_alarm.size(); },
                std::chrono::seconds(5)),
            expected_alarm);
        EXPECT_TRUE(intake::nothing_to_read(end.fds[1], std::chrono::milliseconds(0)));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<uint32_t>{2, 5, 9, 2, 5, 9}));
    }
    for (auto& end : ends) {
        ::close(end.fds[0]);
        ::close(end.fds[1]);
    }
}

}  // namespace
