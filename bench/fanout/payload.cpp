// fanout_bench: the clock, the event payload and its check, the latency
// histogram.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fanout.h"

namespace fanout {

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- payload -------------------------------------------------------------

namespace {
constexpr char kTimeKey[] = ",\"t\":";
constexpr size_t kTimeKeyLen = sizeof kTimeKey - 1;
constexpr char kPadKey[] = ",\"pad\":\"";
constexpr size_t kPadKeyLen = sizeof kPadKey - 1;
constexpr char kTail[] = "\"}";
constexpr size_t kTailLen = 2;

size_t put_u64(char* out, uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Reads decimal digits at p[i..n); false when there are none or too many.
bool get_u64(const char* p, size_t n, size_t& i, uint64_t& v) {
    const size_t start = i;
    v = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') {
        if (i - start >= 19) return false;
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
        ++i;
    }
    return i > start;
}
}  // namespace

bool append_payload(std::string& out, uint64_t seq, uint64_t t_ns, size_t size) {
    if (size < kMinPayloadSize) return false;
    const size_t at = out.size();
    out.resize(at + size);
    char* p = &out[at];
    size_t i = 0;
    std::memcpy(p, kPayloadPrefix, kPayloadPrefixLen);
    i += kPayloadPrefixLen;
    i += put_u64(p + i, seq);
    std::memcpy(p + i, kTimeKey, kTimeKeyLen);
    i += kTimeKeyLen;
    i += put_u64(p + i, t_ns);
    std::memcpy(p + i, kPadKey, kPadKeyLen);
    i += kPadKeyLen;
    const size_t pad = size - i - kTailLen;
    std::memset(p + i, 'x', pad);
    i += pad;
    std::memcpy(p + i, kTail, kTailLen);
    return true;
}

check_result check_payload(const char* p, size_t n, size_t size, uint64_t& seq, uint64_t& t_ns,
                           std::string& why) {
    if (n < kPayloadPrefixLen || std::memcmp(p, kPayloadPrefix, kPayloadPrefixLen) != 0)
        return check_result::foreign;
    if (n != size) {
        why = "event of " + std::to_string(n) + " bytes, expected " + std::to_string(size);
        return check_result::bad;
    }
    size_t i = kPayloadPrefixLen;
    if (!get_u64(p, n, i, seq) || n - i < kTimeKeyLen ||
        std::memcmp(p + i, kTimeKey, kTimeKeyLen) != 0) {
        why = "event without a readable seq";
        return check_result::bad;
    }
    i += kTimeKeyLen;
    if (!get_u64(p, n, i, t_ns) || n - i < kPadKeyLen + kTailLen ||
        std::memcmp(p + i, kPadKey, kPadKeyLen) != 0) {
        why = "event without a readable time stamp";
        return check_result::bad;
    }
    i += kPadKeyLen;
    // Both ends of the padding and the closing bytes: a text cut short or
    // run together with another cannot pass with the length right.
    if (std::memcmp(p + n - kTailLen, kTail, kTailLen) != 0 ||
        (n - kTailLen > i && (p[i] != 'x' || p[n - kTailLen - 1] != 'x'))) {
        why = "event with a damaged tail";
        return check_result::bad;
    }
    return check_result::ok;
}

// ---- histogram -------------------------------------------------------------

namespace {
constexpr size_t kSub = 32;  // buckets per power of two
constexpr size_t kMaxExp = 40;
}  // namespace

histogram::histogram() : b_(kSub + (kMaxExp - 5) * kSub + 1, 0) {}

size_t histogram::index(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(v));  // e >= 5
    if (e >= kMaxExp) return kSub + (kMaxExp - 5) * kSub;
    const size_t sub = static_cast<size_t>((v >> (e - 5)) & (kSub - 1));
    return kSub + (e - 5) * kSub + sub;
}

uint64_t histogram::lower(size_t i) {
    if (i < kSub) return i;
    const size_t e = (i - kSub) / kSub + 5;
    const size_t sub = (i - kSub) % kSub;
    return (uint64_t{1} << e) + (static_cast<uint64_t>(sub) << (e - 5));
}

void histogram::add(uint64_t v) {
    ++b_[index(v)];
    ++count_;
    if (v > max_) max_ = v;
}

void histogram::merge(const histogram& o) {
    for (size_t i = 0; i < b_.size(); ++i) b_[i] += o.b_[i];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
}

double histogram::quantile(double q) const {
    if (count_ == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < b_.size(); ++i) {
        seen += b_[i];
        if (seen >= rank && b_[i] != 0) {
            const double lo = static_cast<double>(lower(i));
            const double hi = i + 1 < b_.size() ? static_cast<double>(lower(i + 1)) : lo;
            return std::min((lo + hi) / 2, static_cast<double>(max_));
        }
    }
    return static_cast<double>(max_);
}

}  // namespace fanout
