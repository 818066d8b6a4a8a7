#include "table.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

namespace fanout {

namespace {

using json = nlohmann::json;

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const run_result* find_in(const std::vector<run_result>& runs, const std::string& column,
                          const std::string& mode) {
    for (const auto& r : runs)
        if (r.column == column && r.mode == mode && r.ran) return &r;
    return nullptr;
}

// Median and range of a/b over the repetitions that ran both, of the rate
// or of another figure (a negative figure was not measured).
struct ratio_stats {
    double median = -1, lo = -1, hi = -1;
};
ratio_stats ratio_over_reps(const config_result& c, const char* a, const char* b,
                            const char* mode = "flood",
                            double run_result::*figure = &run_result::events_per_s) {
    std::vector<double> v;
    for (const auto& rep : c.reps) {
        const auto* ra = find_in(rep, a, mode);
        const auto* rb = find_in(rep, b, mode);
        if (ra && rb && ra->*figure >= 0 && rb->*figure > 0) v.push_back(ra->*figure / rb->*figure);
    }
    ratio_stats s;
    if (v.empty()) return s;
    s.median = median(v);
    s.lo = *std::min_element(v.begin(), v.end());
    s.hi = *std::max_element(v.begin(), v.end());
    return s;
}

std::string num(double v, int prec = 2) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

std::string rate_m(const run_result* r) {
    return r ? num(r->events_per_s / 1e6, 3) : "-";
}

std::string ratio(const config_result& c, const char* a, const char* b,
                  double run_result::*figure = &run_result::events_per_s) {
    const ratio_stats s = ratio_over_reps(c, a, b, "flood", figure);
    return s.median >= 0 ? num(s.median, 2) : "-";
}

std::string range(double lo, double hi, double scale, int prec) {
    if (lo < 0 || hi < 0) return "-";
    return num(lo / scale, prec) + "-" + num(hi / scale, prec);
}

std::string kb(const run_result* r) {
    return r && r->idle_kb_per_client >= 0 ? num(r->idle_kb_per_client, 1) : "-";
}

// Microseconds; from 100 ms on, milliseconds with "ms".
std::string us(double v) {
    return v < 100000 ? num(v, 0) : num(v / 1000, 0) + "ms";
}

std::string lat(const run_result* r) {
    if (!r) return "-";
    return us(r->p50_us) + "/" + us(r->p99_us);
}

std::string cpu(const run_result* r) {
    return r && r->cpu_s_per_m >= 0 ? num(r->cpu_s_per_m, 2) : "-";
}

std::string rss(const run_result* a, const run_result* b) {
    double v = -1;
    for (const auto* r : {a, b})
        if (r && r->server_rss_peak_mb > v) v = r->server_rss_peak_mb;
    return v >= 0 ? num(v, 1) : "-";
}

json to_json(const run_result& r) {
    json j = {{"column", r.column}, {"mode", r.mode}, {"ran", r.ran}};
    if (!r.ran) {
        j["skipped"] = r.skipped;
        return j;
    }
    j["published"] = r.published;
    j["delivered"] = r.delivered;
    j["seconds"] = r.seconds;
    j["events_per_s"] = r.events_per_s;
    j["latency_us"] = {{"p50", r.p50_us}, {"p99", r.p99_us}, {"max", r.max_us}};
    if (r.server_cpu_s >= 0) {
        j["server_cpu_s"] = r.server_cpu_s;
        j["server_cpu_s_per_million"] = r.cpu_s_per_m;
    }
    if (r.server_rss_peak_mb >= 0) j["server_rss_peak_mb"] = r.server_rss_peak_mb;
    j["reader_cpu_max_s"] = r.reader_cpu_max_s;
    j["failed_clients"] = r.failed_clients;
    if (!r.failure.empty()) j["failure"] = r.failure;
    if (r.idle_kb_per_client >= 0) j["idle_rss_kb_per_client"] = r.idle_kb_per_client;
    if (r.server_rss_before_mb >= 0)
        j["server_rss_mb"] = {{"before", r.server_rss_before_mb}, {"after", r.server_rss_after_mb}};
    if (r.server_rss_settled_mb >= 0) {
        j["server_rss_mb"]["settled"] = r.server_rss_settled_mb;
        if (r.reps > 1) j["server_rss_mb"]["settled_range"] = {r.settled_lo, r.settled_hi};
    }
    if (r.reps > 1) {
        j["reps"] = r.reps;
        j["events_per_s_range"] = {r.rate_lo, r.rate_hi};
        j["p99_us_range"] = {r.p99_lo, r.p99_hi};
    }
    if (r.stalled > 0) {
        j["stalled"] = {{"subscribers", r.stalled}, {"cut", r.stalled_cut}};
        if (r.stalled_last_cut_s >= 0) j["stalled"]["last_cut_after_s"] = r.stalled_last_cut_s;
    }
    return j;
}

// The ratios that the docs quote, each taken within one repetition. A rate
// is ahead above 1; CPU per delivery and paced p99 are ahead below 1.
struct claim {
    const char* name;   // JSON key
    const char* label;  // column heading
    const char *a, *b, *mode;
    double run_result::*figure;
    bool higher_is_ahead;
};
const claim kClaims[] = {
    {"plugin_over_redis_rate", "plugin/redis rate", "plugin", "redis", "flood",
     &run_result::events_per_s, true},
    {"plugin_over_redis_cpu_per_delivery", "plugin/redis CPU", "plugin", "redis", "flood",
     &run_result::cpu_s_per_m, false},
    {"plugin_over_redis_paced_p99", "plugin/redis p99", "plugin", "redis", "paced",
     &run_result::p99_us, false},
    {"websocket_over_anchor_rate", "ws/anchor rate", "websocket", "ws_anchor", "flood",
     &run_result::events_per_s, true},
    {"websocket_over_anchor_cpu_per_delivery", "ws/anchor CPU", "websocket", "ws_anchor", "flood",
     &run_result::cpu_s_per_m, false},
    {"websocket_over_anchor_paced_p99", "ws/anchor p99", "websocket", "ws_anchor", "paced",
     &run_result::p99_us, false},
};

ratio_stats claim_stats(const config_result& c, const claim& k) {
    return ratio_over_reps(c, k.a, k.b, k.mode, k.figure);
}

// Not ahead in every repetition: the range reaches 1 or the wrong side of it.
bool not_ahead(const claim& k, const ratio_stats& s) {
    return s.median >= 0 && (k.higher_is_ahead ? s.lo <= 1 : s.hi >= 1);
}

std::string median_range(const ratio_stats& s) {
    if (s.median < 0) return "-";
    return num(s.median, 2) + " (" + range(s.lo, s.hi, 1, 2) + ")";
}

// Every claim's median and range per configuration, then the rows where a
// claim does not hold in every repetition.
void print_claims(const std::vector<config_result>& all, int reps) {
    std::vector<const claim*> shown;
    for (const auto& k : kClaims)
        for (const auto& c : all)
            if (claim_stats(c, k).median >= 0) {
                shown.push_back(&k);
                break;
            }
    if (shown.empty()) return;
    std::printf(
        "\nratios within each repetition, median (range) over %d; a rate is ahead above 1, CPU "
        "per delivery and paced p99 below 1\n%5s %5s |",
        reps, "N", "S");
    for (const auto* k : shown) std::printf(" %-19s |", k->label);
    std::printf("\n");
    std::vector<std::string> behind;
    for (const auto& c : all) {
        std::printf("%5d %5zu |", c.clients, c.size);
        for (const auto* k : shown) {
            const ratio_stats s = claim_stats(c, *k);
            std::printf(" %-19s |", median_range(s).c_str());
            if (not_ahead(*k, s))
                behind.push_back("N=" + std::to_string(c.clients) + " S=" + std::to_string(c.size) +
                                 " " + k->label + " " + median_range(s));
        }
        std::printf("\n");
    }
    if (behind.empty()) {
        std::printf("ahead in every repetition of every row\n");
        return;
    }
    std::printf("not ahead in every repetition:\n");
    for (const auto& b : behind) std::printf("  %s\n", b.c_str());
}

}  // namespace

void fold(config_result& c) {
    c.runs.clear();
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& rep : c.reps)
        for (const auto& r : rep)
            if (std::find(keys.begin(), keys.end(), std::make_pair(r.column, r.mode)) == keys.end())
                keys.emplace_back(r.column, r.mode);
    for (const auto& k : keys) {
        std::vector<const run_result*> ran;
        const run_result* any = nullptr;
        for (const auto& rep : c.reps)
            for (const auto& r : rep)
                if (r.column == k.first && r.mode == k.second) {
                    if (!any) any = &r;
                    if (r.ran) ran.push_back(&r);
                }
        if (ran.empty()) {
            c.runs.push_back(*any);
            continue;
        }
        run_result m = *ran.front();
        auto med = [&](double run_result::*f) {
            std::vector<double> v;
            for (const auto* r : ran) v.push_back(r->*f);
            return median(v);
        };
        m.events_per_s = med(&run_result::events_per_s);
        m.seconds = med(&run_result::seconds);
        m.p50_us = med(&run_result::p50_us);
        m.p99_us = med(&run_result::p99_us);
        m.max_us = med(&run_result::max_us);
        m.server_cpu_s = med(&run_result::server_cpu_s);
        m.cpu_s_per_m = med(&run_result::cpu_s_per_m);
        m.server_rss_peak_mb = med(&run_result::server_rss_peak_mb);
        m.server_rss_before_mb = med(&run_result::server_rss_before_mb);
        m.server_rss_after_mb = med(&run_result::server_rss_after_mb);
        m.server_rss_settled_mb = med(&run_result::server_rss_settled_mb);
        m.settled_lo = m.settled_hi = ran.front()->server_rss_settled_mb;
        m.idle_kb_per_client = med(&run_result::idle_kb_per_client);
        m.reader_cpu_max_s = med(&run_result::reader_cpu_max_s);
        m.stalled_last_cut_s = med(&run_result::stalled_last_cut_s);
        m.reps = static_cast<int>(ran.size());
        m.rate_lo = m.rate_hi = ran.front()->events_per_s;
        m.p99_lo = m.p99_hi = ran.front()->p99_us;
        for (const auto* r : ran) {
            m.rate_lo = std::min(m.rate_lo, r->events_per_s);
            m.rate_hi = std::max(m.rate_hi, r->events_per_s);
            m.p99_lo = std::min(m.p99_lo, r->p99_us);
            m.p99_hi = std::max(m.p99_hi, r->p99_us);
            m.settled_lo = std::min(m.settled_lo, r->server_rss_settled_mb);
            m.settled_hi = std::max(m.settled_hi, r->server_rss_settled_mb);
            m.stalled_cut = std::min(m.stalled_cut, r->stalled_cut);
            m.failed_clients = std::max(m.failed_clients, r->failed_clients);
            if (m.failure.empty()) m.failure = r->failure;
        }
        c.runs.push_back(m);
    }
}

const run_result* find(const config_result& c, const char* column, const char* mode) {
    return find_in(c.runs, column, mode);
}

json config_json(const config_result& c) {
    json j = {{"clients", c.clients}, {"size", c.size}, {"runs", json::array()}};
    for (const auto& k : kClaims) {
        const ratio_stats s = claim_stats(c, k);
        if (s.median >= 0)
            j["claims"][k.name] = {
                {"median", s.median}, {"min", s.lo}, {"max", s.hi}, {"ahead", !not_ahead(k, s)}};
    }
    for (const auto& r : c.runs) j["runs"].push_back(to_json(r));
    if (c.reps.size() > 1) {
        j["repetitions"] = json::array();
        for (const auto& rep : c.reps) {
            json runs = json::array();
            for (const auto& r : rep) runs.push_back(to_json(r));
            j["repetitions"].push_back(runs);
        }
    }
    json ratios = json::object();
    const std::pair<const char*, const char*> pairs[] = {
        {"plugin", "redis"},        {"plugin", "kernel"},    {"plugin", "kernel_batched"},
        {"websocket", "ws_anchor"}, {"websocket", "plugin"}, {"libhv", "plugin"},
        {"libhv", "redis"},
    };
    for (const auto& p : pairs) {
        const ratio_stats s = ratio_over_reps(c, p.first, p.second);
        if (s.median >= 0)
            ratios[std::string(p.first) + "_over_" + p.second] = {
                {"median", s.median}, {"min", s.lo}, {"max", s.hi}};
    }
    const ratio_stats cpu =
        ratio_over_reps(c, "libhv", "plugin", "flood", &run_result::cpu_s_per_m);
    if (cpu.median >= 0)
        ratios["libhv_over_plugin_cpu_per_delivery"] = {
            {"median", cpu.median}, {"min", cpu.lo}, {"max", cpu.hi}};
    j["ratios"] = ratios;
    return j;
}

void print_table(const std::vector<config_result>& all, const run_params& base, unsigned cores,
                 int reps) {
    std::printf(
        "\nfan-out: %u cores; flood runs publish for %.1f s with a window of %llu events; "
        "latency from runs paced at %.0f events/s; up to %d reader threads\n",
        cores, base.seconds, static_cast<unsigned long long>(base.window), base.rate, base.readers);
    std::printf("%5s %5s | %-35s | %-15s | %-35s | %-11s | %-11s\n", "", "",
                "delivered M events/s (all clients)", "plugin/", "p50/p99 us (paced)", "CPU s / M",
                "peak RSS MB");
    std::printf("%5s %5s | %8s %8s %8s %8s | %6s %8s | %11s %11s %11s | %5s %5s | %5s %5s\n", "N",
                "S", "plugin", "redis", "kern-1", "kern-64K", "redis", "kern-64K", "plugin",
                "redis", "kernel", "plug", "redis", "host", "redis");
    for (const auto& c : all) {
        const auto* pf = find(c, "plugin", "flood");
        const auto* pp = find(c, "plugin", "paced");
        const auto* rf = find(c, "redis", "flood");
        const auto* rp = find(c, "redis", "paced");
        const auto* kf = find(c, "kernel", "flood");
        const auto* kb = find(c, "kernel_batched", "flood");
        const auto* kp = find(c, "kernel", "paced");
        std::printf("%5d %5zu | %8s %8s %8s %8s | %6s %8s | %11s %11s %11s | %5s %5s | %5s %5s\n",
                    c.clients, c.size, rate_m(pf).c_str(), rate_m(rf).c_str(), rate_m(kf).c_str(),
                    rate_m(kb).c_str(), ratio(c, "plugin", "redis").c_str(),
                    ratio(c, "plugin", "kernel_batched").c_str(), lat(pp).c_str(), lat(rp).c_str(),
                    lat(kp).c_str(), cpu(pf).c_str(), cpu(rf).c_str(), rss(pf, pp).c_str(),
                    rss(rf, rp).c_str());
    }
    std::printf(
        "\nWebSocket: webconfigd's /ws beside a broadcast server on the ws package (Node.js), "
        "permessage-deflate off in both\n");
    std::printf("%5s %5s | %-17s | %-14s | %-23s | %-11s | %-11s | %-23s\n", "", "", "M events/s",
                "websocket/", "p50/p99 us (paced)", "CPU s / M", "peak RSS MB",
                "idle KB per subscriber");
    std::printf("%5s %5s | %8s %8s | %6s %7s | %11s %11s | %5s %5s | %5s %5s | %5s %5s %5s %5s\n",
                "N", "S", "ws", "anchor", "anchor", "plugin", "ws", "anchor", "ws", "anch", "ws",
                "anch", "plug", "ws", "redis", "anch");
    for (const auto& c : all) {
        const auto* wf = find(c, "websocket", "flood");
        const auto* wp = find(c, "websocket", "paced");
        const auto* af = find(c, "ws_anchor", "flood");
        const auto* ap = find(c, "ws_anchor", "paced");
        const auto* pf = find(c, "plugin", "flood");
        const auto* rf = find(c, "redis", "flood");
        std::printf(
            "%5d %5zu | %8s %8s | %6s %7s | %11s %11s | %5s %5s | %5s %5s | %5s %5s %5s %5s\n",
            c.clients, c.size, rate_m(wf).c_str(), rate_m(af).c_str(),
            ratio(c, "websocket", "ws_anchor").c_str(), ratio(c, "websocket", "plugin").c_str(),
            lat(wp).c_str(), lat(ap).c_str(), cpu(wf).c_str(), cpu(af).c_str(), rss(wf, wp).c_str(),
            rss(af, ap).c_str(), kb(pf).c_str(), kb(wf).c_str(), kb(rf).c_str(), kb(af).c_str());
    }
    const bool libhv_ran = std::any_of(all.begin(), all.end(), [](const config_result& c) {
        return find(c, "libhv", "flood") != nullptr;
    });
    if (libhv_ran) {
        std::printf(
            "\nDevice build: webconfigd and the plug-in on upstream libhv (libhv) beside this "
            "build (plugin), the same flood and clients; ratios within each repetition\n");
        std::printf("%5s %5s | %-26s | %-13s | %-17s | %-11s | %-11s\n", "", "",
                    "delivered M events/s", "libhv/", "CPU s / M", "p50/p99 us", "peak RSS MB");
        std::printf("%5s %5s | %8s %8s %8s | %6s %6s | %5s %5s %5s | %11s | %5s %5s\n", "N", "S",
                    "plugin", "libhv", "redis", "plugin", "redis", "plug", "libhv", "ratio",
                    "libhv", "plug", "libhv");
        for (const auto& c : all) {
            const auto* pf = find(c, "plugin", "flood");
            const auto* pp = find(c, "plugin", "paced");
            const auto* lf = find(c, "libhv", "flood");
            const auto* lp = find(c, "libhv", "paced");
            const auto* rf = find(c, "redis", "flood");
            std::printf("%5d %5zu | %8s %8s %8s | %6s %6s | %5s %5s %5s | %11s | %5s %5s\n",
                        c.clients, c.size, rate_m(pf).c_str(), rate_m(lf).c_str(),
                        rate_m(rf).c_str(), ratio(c, "libhv", "plugin").c_str(),
                        ratio(c, "libhv", "redis").c_str(), cpu(pf).c_str(), cpu(lf).c_str(),
                        ratio(c, "libhv", "plugin", &run_result::cpu_s_per_m).c_str(),
                        lat(lp).c_str(), rss(pf, pp).c_str(), rss(lf, lp).c_str());
        }
    }
    if (reps > 1) {
        std::printf(
            "\nranges over %d repetitions (the tables above show medians; ratios are taken "
            "within each repetition)\n",
            reps);
        const char* cols[] = {"plugin",         "libhv",     "redis",
                              "kernel_batched", "websocket", "ws_anchor"};
        std::printf("%5s %5s |", "N", "S");
        for (const char* col : cols) std::printf(" %-27s |", col);
        std::printf("\n%5s %5s |", "", "");
        for (size_t i = 0; i < sizeof cols / sizeof cols[0]; ++i)
            std::printf(" %13s %13s |", "M events/s", "p99 us");
        std::printf("\n");
        for (const auto& c : all) {
            std::printf("%5d %5zu |", c.clients, c.size);
            for (const char* col : cols) {
                const auto* f = find(c, col, "flood");
                const auto* p =
                    find(c, std::string(col) == "kernel_batched" ? "kernel" : col, "paced");
                std::printf(" %13s %13s |", f ? range(f->rate_lo, f->rate_hi, 1e6, 3).c_str() : "-",
                            p ? range(p->p99_lo, p->p99_hi, 1, 0).c_str() : "-");
            }
            std::printf("\n");
        }
        std::printf("%5s %5s |", "", "");
        std::printf(" ratio ranges:");
        for (const auto& c : all) {
            const ratio_stats a = ratio_over_reps(c, "plugin", "redis");
            const ratio_stats w = ratio_over_reps(c, "websocket", "ws_anchor");
            std::printf(" N=%d S=%zu plugin/redis %s, websocket/anchor %s;", c.clients, c.size,
                        range(a.lo, a.hi, 1, 2).c_str(), range(w.lo, w.hi, 1, 2).c_str());
            const ratio_stats lr = ratio_over_reps(c, "libhv", "redis");
            const ratio_stats lc =
                ratio_over_reps(c, "libhv", "plugin", "flood", &run_result::cpu_s_per_m);
            if (lr.median >= 0)
                std::printf(" libhv/redis %s, libhv/plugin CPU per delivery %s;",
                            range(lr.lo, lr.hi, 1, 2).c_str(), range(lc.lo, lc.hi, 1, 2).c_str());
        }
        std::printf("\n");
    }
    if (base.stalled > 0) {
        std::printf(
            "\nnon-reading subscribers: %d more in each flood run, never reading; cut: how many "
            "the server cut off, and the last one's time after publishing began; RSS of the "
            "serving process when the run began, its peak, when the last event was delivered "
            "(end), and once every cut was over and it had stopped falling (settled; its range "
            "over the repetitions)\n",
            base.stalled);
        std::printf("%5s %5s %-10s | %5s %8s | %8s %8s %8s %8s %13s\n", "N", "S", "column", "cut",
                    "after s", "RSS MB", "peak", "end", "settled", "range");
        auto cut = [](const run_result* r) { return r ? std::to_string(r->stalled_cut) : "-"; };
        auto after = [](const run_result* r) {
            return r && r->stalled_last_cut_s >= 0 ? num(r->stalled_last_cut_s, 2) : "-";
        };
        auto mb = [](double v) { return v >= 0 ? num(v, 1) : std::string("-"); };
        for (const auto& c : all)
            for (const char* col : {"plugin", "libhv", "websocket", "redis", "ws_anchor"}) {
                const auto* f = find(c, col, "flood");
                if (!f) continue;
                std::printf("%5d %5zu %-10s | %5s %8s | %8s %8s %8s %8s %13s\n", c.clients, c.size,
                            col, cut(f).c_str(), after(f).c_str(),
                            mb(f->server_rss_before_mb).c_str(), mb(f->server_rss_peak_mb).c_str(),
                            mb(f->server_rss_after_mb).c_str(),
                            mb(f->server_rss_settled_mb).c_str(),
                            f->reps > 1 ? range(f->settled_lo, f->settled_hi, 1, 1).c_str() : "-");
            }
    }
    print_claims(all, reps);
    std::set<std::string> said;
    for (const auto& c : all)
        for (const auto& r : c.runs) {
            if (!r.ran && said.insert(r.column + r.skipped).second)
                std::printf("  %s skipped: %s\n", r.column.c_str(), r.skipped.c_str());
            if (r.ran && (r.failed_clients || !r.failure.empty()))
                std::printf("  FAILED %s %s N=%d S=%zu: %zu clients failed: %s\n", r.column.c_str(),
                            r.mode.c_str(), c.clients, c.size, r.failed_clients, r.failure.c_str());
            if (r.ran && r.mode == "flood" && r.seconds > 0 && r.reader_cpu_max_s > 0.9 * r.seconds)
                std::printf(
                    "  note: %s N=%d S=%zu: a reader thread was busy %.0f%% of the run;"
                    " the readers may limit this figure (try --readers)\n",
                    r.column.c_str(), c.clients, c.size, 100 * r.reader_cpu_max_s / r.seconds);
        }
}

}  // namespace fanout
