#include "metrics.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "prom_escape.h"

namespace webconfigd {

// A bound belongs to its own bucket: 0.003 s passes 0.0005, 0.001 and 0.0025 and lands at index 3
// (0.005). Above 5 s the index equals kBounds.size(), the extra last bucket.
void latency_histogram::observe(std::chrono::nanoseconds d) {
    const double seconds = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0, since the cast to unsigned would make it huge; it still counts,
    // in bucket 0.
    sum_ns_.fetch_add(static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()),
                      std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

void latency_histogram::render(std::string& out, const std::string& name) const {
    uint64_t cumulative = 0;
    char le[32];
    for (size_t i = 0; i < kBounds.size(); ++i) {
        // Each stored bucket holds only its own observations, while the format wants running
        // totals, so the sum builds up here.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        std::snprintf(le, sizeof le, "%g", kBounds[i]);
        prom::sample(out, name + "_bucket", prom::label("le", le), cumulative);
    }
    cumulative += buckets_[kBounds.size()].load(std::memory_order_relaxed);
    prom::sample(out, name + "_bucket", prom::label("le", "+Inf"), cumulative);
    prom::sample(out, name + "_sum", "",
                 static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
    prom::sample(out, name + "_count", "", count_.load(std::memory_order_relaxed));
}

namespace prom {

void header(std::string& out, const std::string& name, const char* type, const char* help) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

static void line(std::string& out, const std::string& name, const std::string& labels,
                 const char* value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", value);
    line(out, name, labels, buf);
}

// Separate from the double overload so that large counters print exactly instead of rounded to
// nine digits. A signed 64-bit argument matches neither overload better and must be cast.
void sample(std::string& out, const std::string& name, const std::string& labels, uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    line(out, name, labels, buf);
}

std::string label(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + ::prom::escape_label_value(value) + '"';
}

}  // namespace prom
}  // namespace webconfigd
