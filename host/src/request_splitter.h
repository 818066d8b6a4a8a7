#pragma once
// Cuts a client's byte stream into requests: each request is its text
// followed by the delimiter 05 07 07 05. A request of more than
// client_stream::kMaxRequestSize bytes, delimiter included, is an error: the caller answers
// it and closes the connection.
//
// Thread rules: one splitter per connection, used by one thread at a time.

#include <cstddef>
#include <functional>
#include <string>

namespace webconfigd {

class request_splitter {
  public:
    explicit request_splitter(size_t max_size);

    // Takes the bytes of one read and calls `on_request` with every request
    // completed by them, in order. False when the stream holds a request over
    // the size limit (the requests before it have been handed on; the splitter
    // must not be fed again).
    bool feed(const char* data, size_t size, const std::function<void(std::string)>& on_request);

  private:
    const size_t max_size_;
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no delimiter start
};

}  // namespace webconfigd
