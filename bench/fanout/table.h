#pragma once
// fanout_bench's results: repetitions folded into medians and ranges, the
// printed tables and the JSON figures.
//
// Thread rules: main thread only.

#include <nlohmann/json.hpp>
#include <vector>

#include "fanout.h"

namespace fanout {

// One (clients, size) configuration.
struct config_result {
    int clients = 0;
    size_t size = 0;
    std::vector<std::vector<run_result>> reps;  // each repetition's runs
    std::vector<run_result> runs;               // after fold(): one per column and mode
};

// Fills c.runs from c.reps: each figure the median over the repetitions in
// which that run ran, with the range of the rate and of p99.
void fold(config_result& c);

const run_result* find(const config_result& c, const char* column, const char* mode);

void print_table(const std::vector<config_result>& all, const run_params& base, unsigned cores,
                 int reps);

// The figures of one configuration: its folded runs, every repetition, and
// ratios of columns taken within each repetition (median and range).
nlohmann::json config_json(const config_result& c);

}  // namespace fanout
