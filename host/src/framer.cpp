#include "framer.h"

#include <cstring>

#include "client_hub.h"

namespace webconfigd {

request_framer::request_framer(size_t max_size) : max_size_(max_size) {}

bool request_framer::feed(const char* data, size_t size,
                          const std::function<void(std::string)>& on_request) {
    buf_.append(data, size);
    size_t start = 0;
    for (;;) {
        const size_t from = start + scanned_;
        const void* hit = nullptr;
        if (buf_.size() >= from + client_stream::kDelimiterSize)
            hit = memmem(buf_.data() + from, buf_.size() - from, client_stream::kDelimiter,
                         client_stream::kDelimiterSize);
        if (!hit) {
            const size_t pending = buf_.size() - start;
            // A delimiter may still begin in the last three bytes.
            scanned_ = pending >= client_stream::kDelimiterSize - 1
                           ? pending - (client_stream::kDelimiterSize - 1)
                           : 0;
            // The earliest end of this request is a delimiter starting at
            // scanned_: when even that passes the limit, the request is too big.
            if (scanned_ + client_stream::kDelimiterSize > max_size_) {
                buf_.clear();
                scanned_ = 0;
                return false;
            }
            buf_.erase(0, start);
            return true;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
        if (end - start + client_stream::kDelimiterSize > max_size_) {
            buf_.clear();
            scanned_ = 0;
            return false;
        }
        on_request(buf_.substr(start, end - start));
        start = end + client_stream::kDelimiterSize;
        scanned_ = 0;
    }
}

}  // namespace webconfigd
