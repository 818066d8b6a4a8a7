#include "request_splitter.h"

#include "client_stream.h"
#include "delimiter_scan.h"

namespace webconfigd {

request_splitter::request_splitter(size_t max_size) : max_size_(max_size) {}

bool request_splitter::feed(const char* data, size_t size,
                            const std::function<void(std::string)>& on_request) {
    buf_.append(data, size);
    size_t start = 0;
    for (;;) {
        const size_t end =
            delimiter_scan::find(buf_.data(), buf_.size(), start + scanned_,
                                 client_stream::kDelimiter, client_stream::kDelimiterSize);
        if (end == delimiter_scan::npos) {
            const size_t pending = buf_.size() - start;
            scanned_ = delimiter_scan::resume_at(pending, client_stream::kDelimiterSize);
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
