#pragma once
// What the plug-in does differently on its two event libraries: how one
// client event chunk (the event's text and the client delimiter) is held and
// written. Everything else the plug-in uses is the API both libraries
// share, but for one addition on libhv: its publisher servers pause
// accepting while the process has no descriptor left (accept-pause.h).
//
//   the project's layer (default): a chunk is a SharedSlice, encoded once
//       per event and queued by reference on every channel it goes to, so a
//       burst fanned out to many channels is gathered into few sends;
//   libhv (CP_EVENT_LIBHV): a chunk is a shared string; each channel's
//       write sends it at once, or copies what the socket did not take into
//       that channel's queue; a channel whose queue is not empty holds later
//       chunks by reference until it is (channel_loop.h). A write is made
//       on the channel's own loop thread (channel_loop.h says why): one
//       made elsewhere is handed to that loop, and a fan-out hands each
//       loop its channels in one task.
//
// write_chunk writes the whole chunk in one write, so that no other writer's
// bytes come between its text and its delimiter; a closed channel writes
// nothing, quietly. A chunk may hold several whole events one after another
// (extend_chunk): they go out in that order, in that one write. A fanout
// writes one chunk to many channels: add() each, then finish() once, off
// any channel walk (on libhv the hand-overs are made there).
//
// split_records(server, setting, on_record) makes `server` hand each
// record of its connections (split by `setting`: delimiter, longest
// record) to on_record; a connection that sends a longer one is closed with
// an error line. Call it before the server starts. The project's layer
// splits for itself, reading 64 KiB at a time. On libhv the plug-in splits
// (record-reader.h): libhv reads a delimited connection 8 KiB at a time and
// compares every byte with the delimiter in a loop, which with a flood of
// events cost more than the fan-out of one at ten subscribers; read in
// larger pieces, a flood also arrives in larger batches.
//
// current_loop is the event loop whose thread calls it (null on any other
// thread); after_this_read(loop, fn) runs fn on that thread once the read
// being handled has been dispatched (the project's layer: at the end of the
// read, before the next one; libhv: as a task queued after the handler).
//
// Thread rules: any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hv/Channel.h"
#include "hv/EventLoop.h"
#include "hv/TcpServer.h"

#if CP_EVENT_LIBHV

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "channel_loop.h"
#include "hv/hlog.h"
#include "record-reader.h"

namespace event_library {
// A batch this large is delivered at once (delivery-batch.h): on libhv at
// most about a third of a socket's default send buffer, so that a channel
// whose reader keeps up takes each write whole, and no copy is queued.
inline constexpr size_t kBatchBytes = 64 * 1024;

// A type of its own, so that a chunk is never taken for an event's text.
// The bytes are shared with the writes handed to loops, and never changed
// once a write may hold them.
struct chunk {
    std::shared_ptr<std::string> bytes;
};

inline chunk make_chunk(const std::string& text, const unsigned char* delimiter,
                        size_t delimiter_bytes) {
    chunk f{std::make_shared<std::string>()};
    f.bytes->reserve(text.size() + delimiter_bytes);
    f.bytes->append(text);
    f.bytes->append(reinterpret_cast<const char*>(delimiter), delimiter_bytes);
    return f;
}

inline void write_chunk(const std::shared_ptr<hv::SocketChannel>& channel, const chunk& f) {
    hloop_t* loop = channel_loop::loop_of(*channel);
    if (loop == nullptr) return;
    if (channel_loop::on_loop(loop)) {
        channel_loop::write_in_order(channel, f.bytes);
        return;
    }
    channel_loop::post(
        loop, [channel, bytes = f.bytes] { channel_loop::write_in_order(channel, bytes); });
}

inline size_t chunk_size(const chunk& f) {
    return f.bytes->size();
}

// Appends `next` to `run` (a chunk of a batch, not yet written); always
// possible here (a copy).
inline bool extend_chunk(chunk& run, const chunk& next) {
    // Room for a whole batch at once: the run is not copied as it grows.
    if (run.bytes->capacity() < kBatchBytes) run.bytes->reserve(kBatchBytes + next.bytes->size());
    run.bytes->append(*next.bytes);
    return true;
}

// The fan-outs a thread has handed to loops and that have not been written
// yet. libhv copies into a channel's own queue whatever its socket does not
// take, so a thread that hands over faster than the loops write would fill
// every slow channel's queue with copies: a thread keeps at most
// kInFlight hand-overs waiting, and waits (at most kWait each time) for the
// loops before it hands over more, as a writer that wrote itself would.
struct hand_overs {
    static constexpr int kInFlight = 4;
    static constexpr std::chrono::seconds kWait{1};
    std::mutex mutex;
    std::condition_variable written;
    int in_flight = 0;  // guarded by mutex

    static const std::shared_ptr<hand_overs>& of_this_thread() {
        static thread_local const auto mine = std::make_shared<hand_overs>();
        return mine;
    }
    void take() {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait_for(lock, kWait, [this] { return in_flight < kInFlight; });
        ++in_flight;
    }
    void done() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --in_flight;
        }
        written.notify_all();
    }
};

class fanout {
  public:
    explicit fanout(const chunk& f) : bytes_(f.bytes) {}
    void add(const std::shared_ptr<hv::SocketChannel>& channel) {
        hloop_t* loop = channel_loop::loop_of(*channel);
        if (loop == nullptr) return;
        if (channel_loop::on_loop(loop)) {
            channel_loop::write_in_order(channel, bytes_);
            return;
        }
        for (auto& g : groups_)
            if (g.loop == loop) {
                g.channels.push_back(channel);
                return;
            }
        groups_.push_back(group{loop, {channel}});
    }
    void finish() {
        const std::shared_ptr<hand_overs>& mine = hand_overs::of_this_thread();
        for (auto& g : groups_) {
            mine->take();
            channel_loop::post(g.loop, [bytes = bytes_, channels = std::move(g.channels), mine] {
                for (const auto& c : channels) channel_loop::write_in_order(c, bytes);
                mine->done();
            });
        }
        groups_.clear();
    }

  private:
    struct group {
        hloop_t* loop;
        std::vector<std::shared_ptr<hv::SocketChannel>> channels;
    };
    std::shared_ptr<std::string> bytes_;
    std::vector<group> groups_;
};

// What a publisher connection reads into, and its splitting; kept in the
// connection's context slot (a publisher's channel has no other use for it).
struct publisher_reads {
    static constexpr size_t kReadBytes = 256 * 1024;
    explicit publisher_reads(const unpack_setting_t& setting)
        : buffer(new char[kReadBytes]),
          reader(setting.delimiter, setting.delimiter_bytes, setting.package_max_length) {}
    std::unique_ptr<char[]> buffer;
    record_reader reader;
};

inline void split_records(
    hv::TcpServerTmpl<hv::SocketChannel>& server, const unpack_setting_t& setting,
    std::function<void(const std::shared_ptr<hv::SocketChannel>&, HBuf*)> on_record) {
    server.onConnection = [setting, greet = std::move(server.onConnection)](
                              const std::shared_ptr<hv::SocketChannel>& channel) {
        // Before the first read: the connection reads into its own buffer
        // (libhv's shared one otherwise), which lives as long as the channel.
        if (channel->isConnected()) {
            auto reads = std::make_shared<publisher_reads>(setting);
            hio_set_readbuf(channel->io(), reads->buffer.get(), publisher_reads::kReadBytes);
            channel->setContextPtr(std::move(reads));
        }
        if (greet) greet(channel);
    };
    const size_t longest = setting.package_max_length;
    server.onMessage = [on_record = std::move(on_record), longest](
                           const std::shared_ptr<hv::SocketChannel>& channel, hv::Buffer* buf) {
        const auto reads = channel->getContextPtr<publisher_reads>();
        if (!reads || buf == nullptr) return;
        const bool fits = reads->reader.feed(static_cast<const char*>(buf->data()), buf->size(),
                                             [&](const char* p, size_t n) {
                                                 HBuf record(const_cast<char*>(p), n);
                                                 on_record(channel, &record);
                                             });
        if (!fits) {
            hloge("publisher %s: a record longer than %zu bytes, closing the connection",
                  channel->peeraddr().c_str(), longest);
            channel->close();
        }
    };
}

inline hv::EventLoop* current_loop() {
    return hv::tlsEventLoop();
}

inline void after_this_read(hv::EventLoop* loop, std::function<void()> fn) {
    loop->queueInLoop(std::move(fn));
}
}  // namespace event_library

#else

#include "hv/SharedSlice.h"

namespace event_library {
using chunk = hv::SharedSlice;

// A batch this large is delivered at once (delivery-batch.h).
inline constexpr size_t kBatchBytes = 256 * 1024;

inline chunk make_chunk(const std::string& text, const unsigned char* delimiter,
                        size_t delimiter_bytes) {
    return hv::share(text.data(), text.size(), delimiter, delimiter_bytes);
}

inline void write_chunk(const std::shared_ptr<hv::SocketChannel>& channel, const chunk& f) {
    (void)channel->write(f);
}

inline size_t chunk_size(const chunk& f) {
    return f.size;
}

// The layer's writes come from any thread: each is made at once.
class fanout {
  public:
    explicit fanout(const chunk& f) : chunk_(f) {}
    void add(const std::shared_ptr<hv::SocketChannel>& channel) { write_chunk(channel, chunk_); }
    void finish() {}

  private:
    const chunk& chunk_;
};

// Makes `run` cover `next` as well when `next` follows it in the same block
// (chunks made one after another by one thread do); false otherwise, and
// `run` is unchanged.
inline bool extend_chunk(chunk& run, const chunk& next) {
    return hv::extendSlice(run, next);
}

inline void split_records(
    hv::TcpServerTmpl<hv::SocketChannel>& server, unpack_setting_t& setting,
    std::function<void(const std::shared_ptr<hv::SocketChannel>&, HBuf*)> on_record) {
    server.setUnpack(&setting);
    server.onMessage = std::move(on_record);
}

inline hv::EventLoop* current_loop() {
    return hv::EventLoop::current();
}

inline void after_this_read(hv::EventLoop* loop, std::function<void()> fn) {
    loop->queueAfterRead(std::move(fn));
}
}  // namespace event_library

#endif
