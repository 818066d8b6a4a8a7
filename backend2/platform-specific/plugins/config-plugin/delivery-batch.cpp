#include "delivery-batch.h"

#include <utility>

void delivery_batch::add(event_library::chunk chunk, audience to) {
    bytes_ += event_library::chunk_size(chunk);
    if (!pending_.empty() && pending_.back().to == to &&
        event_library::extend_chunk(pending_.back().chunk, chunk)) {
        ++pending_.back().events;
        return;
    }
    pending_.push_back(delivery{std::move(chunk), to});
}

std::vector<delivery_batch::delivery> delivery_batch::take() {
    std::vector<delivery> out;
    out.swap(pending_);
    bytes_ = 0;
    return out;
}
