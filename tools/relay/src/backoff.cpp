#include "backoff.h"

#include <algorithm>

namespace relay {

backoff::backoff(uint64_t seed, ms first, ms last)
    : first_(first), last_(last), step_(first), random_(seed) {}

backoff::ms backoff::next() {
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    const double jittered = static_cast<double>(step_.count()) * spread(random_);
    const auto wait = std::clamp(ms(static_cast<ms::rep>(jittered)), first_, last_);
    step_ = std::min(last_, step_ * 2);
    return wait;
}

}  // namespace relay
