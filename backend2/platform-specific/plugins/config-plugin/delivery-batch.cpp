#include "delivery-batch.h"

#include <utility>

void delivery_batch::add(event_library::frame frame, audience to) {
    bytes_ += event_library::frame_size(frame);
    if (!pending_.empty() && pending_.back().to == to &&
        event_library::extend_frame(pending_.back().frame, frame)) {
        ++pending_.back().events;
        return;
    }
    pending_.push_back(delivery{std::move(frame), to});
}

std::vector<delivery_batch::delivery> delivery_batch::take() {
    std::vector<delivery> out;
    out.swap(pending_);
    bytes_ = 0;
    return out;
}
