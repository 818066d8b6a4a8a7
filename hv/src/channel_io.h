#pragma once
// The loop-side state of a socket channel and the operations on it, shared
// by the channel's files:
//   Channel.cpp      creation, write() and the send at once, the output
//                    limit, closing
//   channel_read.cpp reading and delimiter splitting
//   write_batch.cpp  sending queued output: the loop's flush and drain, the
//                    deferred flushes of writing loops, the writer's send
//
// Thread rules (the fields): loop thread only. The channel's output queue
// is the channel's (Channel::out_, guarded by its out_mutex_). The
// operations say who may call them; "the channel's loop" is the loop
// thread of the channel.

#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hv/Channel.h"
#include "hv/hloop.h"

namespace hv {
namespace detail {

constexpr int kMaxIov = 64;  // pieces handed to one sendmsg

struct ChannelIo {
    ChannelIo(boost::asio::io_context& io, int fd) : sd(io, fd) {}

    boost::asio::posix::stream_descriptor sd;
    std::string partial;  // delimiter mode: start of an unfinished package
    size_t scanned = 0;   // bytes of `partial` known to hold no delimiter start
    unpack_setting_t unpack;
    bool delimited = false;  // delimiter splitting in force
    bool reading = false;

    static ChannelIo* of(Channel& ch) { return ch.io_.get(); }

    // Reading (channel_read.cpp); the channel's loop.
    static void armRead(const std::shared_ptr<Channel>& self);
    static void onReadable(const std::shared_ptr<Channel>& self);
    static void emit(Channel& ch, const char* data, size_t len);
    static void dispatchRead(Channel& ch, const char* data, size_t len);
    static void overflow(Channel& ch, size_t max);

    // Sending (write_batch.cpp).
    // One non-blocking send of `cnt` entries of iov; counted. Any thread.
    static ssize_t sendv(int fd, iovec* iov, int cnt);
    // The channel's loop, without out_mutex_: fills iov with what is left
    // of the in-flight part of ch's queue.
    static int gatherInFlight(Channel& ch, iovec* iov, int max);
    static void drain(const std::shared_ptr<Channel>& self);
    static void armWrite(const std::shared_ptr<Channel>& self);
    static void flush(const std::shared_ptr<Channel>& self);
    // The writing loop's thread (any loop, not only the channel's).
    static void deferFlush(EventLoop* here, std::shared_ptr<Channel> ch);
    static void flushDeferred();
    static bool sendFromWriter(Channel& ch, size_t& budget);
    static void handOver(EventLoop* target, std::vector<std::shared_ptr<Channel>> group);
};

}  // namespace detail
}  // namespace hv
