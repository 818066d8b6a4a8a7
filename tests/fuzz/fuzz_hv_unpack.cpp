// Fuzz target: the delimiter splitting of the event library's channels. The
// splitting lives inside the channel's read path, so the target drives a real
// channel over a socket pair: the input chooses the splitting and how the
// stream is cut into writes, each write is read by the channel before the
// next one is sent, and the packages that the channel hands to onread are
// compared with a plain model of the splitting.
//
// Input: [flags][delimiter bytes][limit][chunk length, chunk bytes]...
//   flags & 0x07: delimiter length - 1 (1..8 bytes);
//   flags & 0x08: no splitting (every read is dispatched as it comes);
//   limit & 0x80: the default maximum package length, else 1 + (limit & 0x7f) * 3.
//
// The model: packages are cut at the first delimiter, one after the other;
// a package (delimiter included) longer than the maximum closes the
// connection, and an unfinished package at the end of the stream is dropped.
// The packages are the same however the stream is cut into reads.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hv/Channel.h"
#include "hv/EventLoop.h"
#include "quiet_logs.h"

namespace {

hv::EventLoop* g_loop = nullptr;  // never run: this thread is its loop thread

struct model_result {
    std::vector<std::string> packages;
    bool overflow = false;
};

model_result model(const std::string& stream, const std::string& delim, size_t max) {
    model_result r;
    size_t pos = 0;
    for (;;) {
        const size_t hit = stream.find(delim, pos);
        const size_t end = hit == std::string::npos ? std::string::npos : hit + delim.size() - pos;
        if (end == std::string::npos || end > max) {
            // No delimiter within the limit: over it once enough bytes came.
            r.overflow = stream.size() - pos >= max;
            return r;
        }
        r.packages.push_back(stream.substr(pos, end));
        pos += end;
    }
}

size_t readable(int fd) {
    int n = 0;
    FUZZ_CHECK(::ioctl(fd, FIONREAD, &n) == 0, "FIONREAD: %s", std::strerror(errno));
    return static_cast<size_t>(n);
}

// Runs the loop's ready handlers until `done` holds.
template <class Pred>
void pump(boost::asio::io_context& io, Pred done, const char* what) {
    for (int i = 0; i < 10000 && !done(); ++i) {
        io.restart();
        io.poll();
    }
    FUZZ_CHECK(done(), "the channel did not %s", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::quiet_logs();
    g_loop = new hv::EventLoop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const size_t dlen = 1 + (flags & 0x07);
    if (size < 2 + dlen) return 0;
    const std::string delim(reinterpret_cast<const char*>(data + 1), dlen);
    const uint8_t limit = data[1 + dlen];
    const size_t max = (limit & 0x80) ? DEFAULT_PACKAGE_MAX_LENGTH : 1 + (limit & 0x7f) * 3u;
    const bool delimited = (flags & 0x08) == 0;

    std::vector<std::string> chunks;
    std::string stream;
    for (size_t pos = 2 + dlen; pos < size;) {
        const size_t len = data[pos++];
        const size_t take = len < size - pos ? len : size - pos;
        if (take == 0) continue;
        chunks.emplace_back(reinterpret_cast<const char*>(data + pos), take);
        stream += chunks.back();
        pos += take;
    }

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
               "socketpair: %s", std::strerror(errno));
    auto channel = std::make_shared<hv::SocketChannel>(g_loop, fds[0]);
    unpack_setting_t setting;
    if (delimited) {
        setting.mode = UNPACK_BY_DELIMITER;
        std::memcpy(setting.delimiter, delim.data(), dlen);
        setting.delimiter_bytes = static_cast<unsigned short>(dlen);
        setting.package_max_length = static_cast<unsigned int>(max);
    }
    std::vector<std::string> got;
    bool closed = false;
    channel->onread = [&got](hv::Buffer* buf) {
        got.emplace_back(static_cast<const char*>(buf->data()), buf->size());
    };
    channel->onclose = [&closed] { closed = true; };
    channel->setUnpack(&setting);
    channel->startRead();

    boost::asio::io_context& io = g_loop->io_context();
    for (const std::string& chunk : chunks) {
        if (closed) break;
        const ssize_t n = ::send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        FUZZ_CHECK(n == static_cast<ssize_t>(chunk.size()), "send: %s", std::strerror(errno));
        pump(
            io, [&] { return closed || readable(fds[0]) == 0; }, "read its input");
    }
    const bool closed_early = closed;
    ::close(fds[1]);
    pump(
        io, [&] { return closed; }, "close at the end of the stream");
    channel.reset();

    if (!delimited) {
        std::string joined;
        for (const auto& piece : got) joined += piece;
        FUZZ_CHECK(!closed_early, "an unframed channel closed before the end of the stream");
        FUZZ_CHECK(joined == stream, "unframed reads lost or changed bytes");
        return 0;
    }
    const model_result want = model(stream, delim, max);
    FUZZ_CHECK(got.size() == want.packages.size(), "%zu packages, the model cuts %zu", got.size(),
               want.packages.size());
    for (size_t i = 0; i < got.size(); ++i)
        FUZZ_CHECK(got[i] == want.packages[i], "package %zu differs (%zu bytes, model %zu)", i,
                   got[i].size(), want.packages[i].size());
    FUZZ_CHECK(closed_early == want.overflow, "closed early: %d, the model's overflow: %d",
               closed_early, want.overflow);
    return 0;
}
