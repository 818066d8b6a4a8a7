#include "ws_wire.h"

#include <algorithm>

namespace webconfigd {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {
// One send hands the kernel at most this much.
constexpr size_t kMaxPiecesPerSend = 64;
constexpr size_t kMaxBytesPerSend = 1u << 20;
}  // namespace

ws_wire::ws_wire(net::ip::tcp::socket&& socket) : stream_(std::move(socket)) {
    // Events are small and each should leave at once.
    beast::error_code ec;
    stream_.set_option(net::ip::tcp::no_delay(true), ec);
}

bool ws_wire::queue_shared(const hv::SharedSlice& s, size_t frames) {
    if (s.empty()) return true;
    cp::lock_guard lock(mutex_);
    if (closed_) return false;
    pending_ += s.size;
    // The frame right after the last one queued: one piece. A send that
    // has the piece in hand keeps the size it took.
    if (!queue_.empty() && queue_.back().slice.extend(s)) {
        queue_.back().frames += frames;
        kick_locked();
        return true;
    }
    queue_.push_back(piece{hv::QueuedSlice(s), std::string(), 0, frames});
    kick_locked();
    return true;
}

bool ws_wire::queue_copy(const void* p, size_t n, size_t frames) {
    return queue_owned(std::string(static_cast<const char*>(p), n), frames);
}

bool ws_wire::queue_owned(std::string bytes, size_t frames) {
    cp::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes.empty()) return true;
    pending_ += bytes.size();
    owned_ += bytes.size();
    share_.update(owned_);
    queue_.push_back(piece{hv::QueuedSlice(), std::move(bytes), 0, frames});
    kick_locked();
    return true;
}

size_t ws_wire::pending() const {
    cp::lock_guard lock(mutex_);
    return pending_;
}

void ws_wire::discard() {
    cp::lock_guard lock(mutex_);
    closed_ = true;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_), queue_.end());
    pending_ = 0;
    for (auto& p : queue_) {
        pending_ += p.size() - p.sent;
        // The send in hand still reads the bytes; they leave the total now.
        p.slice.release();
    }
    owned_ = 0;
    share_.update(0);
    if (!drained_.empty()) kick_locked();  // the waiters run on the strand
}

void ws_wire::kick_locked() {
    if (sending_) return;
    sending_ = true;
    net::post(stream_.get_executor(), [this, owner = owner_.lock()] { send_some(); });
}

void ws_wire::send_some() {
    cp::unique_lock lock(mutex_);
    if (queue_.empty()) {
        sending_ = false;
        queue_.shrink_to_fit();
        std::vector<std::function<void()>> waiters;
        waiters.swap(drained_);
        lock.unlock();
        for (auto& w : waiters) w();
        return;
    }
    buffers_.clear();
    size_t bytes = 0;
    for (const auto& p : queue_) {
        if (buffers_.size() == kMaxPiecesPerSend || bytes >= kMaxBytesPerSend) break;
        const size_t n = p.size() - p.sent;
        buffers_.emplace_back(p.data() + p.sent, n);
        bytes += n;
    }
    in_flight_ = buffers_.size();
    lock.unlock();
    stream_.async_write_some(buffers_, [this, owner = owner_.lock()](const beast::error_code& ec,
                                                                     size_t n) { on_sent(ec, n); });
}

void ws_wire::on_sent(const beast::error_code& ec, size_t n) {
    size_t frames = 0;
    bool stop = false;
    std::vector<std::function<void()>> waiters;
    {
        cp::lock_guard lock(mutex_);
        in_flight_ = 0;
        if (ec || closed_) {
            stop = true;
            // Failed, or closed over its limit while the send ran: nothing more goes out.
            closed_ = true;
            queue_.clear();
            pending_ = 0;
            owned_ = 0;
            share_.update(0);
            sending_ = false;
            waiters.swap(drained_);
        } else {
            pending_ -= std::min(pending_, n);
            size_t left = n;
            while (left > 0 && !queue_.empty()) {
                piece& p = queue_.front();
                const size_t k = std::min(left, p.size() - p.sent);
                p.sent += k;
                left -= k;
                if (p.sent < p.size()) break;
                frames += p.frames;
                if (!p.slice) owned_ -= std::min(owned_, p.owned.size());
                queue_.pop_front();
            }
            share_.update(owned_);
        }
    }
    if (!ec && on_sent_) on_sent_(frames, n);
    if (stop) {
        for (auto& w : waiters) w();
        if (ec && on_failed_) on_failed_();
        return;
    }
    send_some();
}

void ws_wire::when_sent(std::function<void()> f) {
    {
        cp::lock_guard lock(mutex_);
        if (sending_ && !closed_) {
            drained_.push_back(std::move(f));
            return;
        }
    }
    f();
}

void teardown(beast::role_type role, ws_wire& wire, beast::error_code& ec) {
    beast::websocket::teardown(role, wire.next_layer(), ec);
}

void ws_wire::replace_close_code(std::string& bytes) {
    if (close_code_ == 0 || bytes.size() < 2 || (static_cast<unsigned char>(bytes[0]) & 0x0f) != 8)
        return;
    const size_t length = 2 + (static_cast<unsigned char>(bytes[1]) & 0x7f);
    if (length > bytes.size()) return;
    const char frame[4] = {static_cast<char>(0x88), 2, static_cast<char>(close_code_ >> 8),
                           static_cast<char>(close_code_ & 0xff)};
    bytes.replace(0, length, frame, sizeof frame);
    close_code_ = 0;
}

}  // namespace webconfigd
